// firewall.h - firewall exceptions for the server's listeners, as rules of
// one nftables chain.
//
// The chain is `[firewall] chain`: "<family> <table> <chain>", e.g.
// "inet filter input". Empty means the firewall is off: every call succeeds
// and changes nothing, except FirewallIsPortOpen, which fails (there is no
// answer to give), so that callers make and log no exception.
//
// A port exception is the rule "<tcp|udp> dport <port> accept comment
// "ZUVABOX Server"", appended to the chain unless a rule of the chain
// already accepts the port; closing deletes only rules with that comment,
// so an operator's own rules stay. Rules by name carry the name as their
// comment. Program rules (an image path and no ports) have no inbound
// counterpart in nftables: they count as present and nothing is added
// here; the server's listening services open port exceptions for their own
// ports instead (net/fwexception.h).
//
// Protocols: 6 TCP, 17 UDP. Names are at most 127 characters without '"'
// or '\'; ports are "N", "N-M" or lists of them separated by commas.
// Results are 1 or 0 as stated; nothing is logged here.
//
// Callers: the server thread (program rules at start).
#pragma once

// The comment of port exceptions.
inline constexpr const char* kFirewallPortRuleName = "ZUVABOX Server";

int FirewallIsApplicationAuthorized(const char* imagePath);
int FirewallAddApplication(const char* imagePath, const char* name);
// 1 when the chain could be read; result: whether a rule accepts the port.
int FirewallIsPortOpen(int protocol, int port, int* result);
int FirewallOpenPort(int protocol, int port, const char* name);
int FirewallClosePort(int protocol, int port);
// 1 when a rule was added, 0 when both were present, -1 when adding failed.
int FirewallEnsureRules(const char* imagePath, const char* name);
int FirewallAddRule(const char* imagePath, const char* name, int protocol, const char* localPorts);
// The number of rules whose comment is the name, with that protocol and
// exactly those ports (each when given); with remove set they are deleted.
int FirewallFindRules(const char* imagePath, const char* name, int protocol, const char* localPorts,
                      int remove);
