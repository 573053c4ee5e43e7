// fwexception.cpp - port exceptions of the server's listeners.
#include "net/fwexception.h"

#include "common/log.h"
#include "platform/firewall/firewall.h"

namespace {

// The web server's TCP lines stay as they always were.
const char* Kind(int protocol) { return protocol == 17 ? "UDP port" : "port"; }

}  // namespace

// Asks for the port's state before changing anything, so 1 means this call itself made the rule.
int NetOpenFirewallException(int protocol, int port, int logFailures) {
  int open = 0;
  // A failed query counts like an open port: 0 without a log line, even with logFailures set.
  if (!FirewallIsPortOpen(protocol, port, &open) || open) return 0;
  if (FirewallOpenPort(protocol, port, kFirewallPortRuleName)) {
    LogWrite("created temporary firewall exception for %s %d", Kind(protocol), port);
    return 1;
  }
  if (logFailures) LogWrite("error creating temporary firewall exception for %s %d", Kind(protocol), port);
  return 0;
}

// Passes on just protocol and port, so call it only for a port whose NetOpenFirewallException gave
// 1.
int NetCloseFirewallException(int protocol, int port, int logFailures) {
  if (FirewallClosePort(protocol, port)) {
    LogWrite("removed temporary firewall exception for %s %d", Kind(protocol), port);
    return 1;
  }
  if (logFailures) LogWrite("error removing temporary firewall exception for %s %d", Kind(protocol), port);
  return 0;
}
