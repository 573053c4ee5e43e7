// fwexception.h - the temporary firewall exceptions of the server's
// listening ports.
//
// The firewall (platform/firewall) knows the server's program rule only as
// ports: each service opens an exception for every port it listens on when
// it starts and removes it again when it stops. An exception is made only
// when a firewall chain is configured and no rule of it admits the port yet
// (an operator's own rule is kept and not doubled). Every exception made or
// removed is logged ("created temporary firewall exception for port N",
// "... for UDP port N"); failures only when asked.
//
// Callers: the web servers, the SMTP server, DMTP and SSDP at their start
// and stop. Protocols: 6 TCP, 17 UDP.
#pragma once

// 1 when an exception was made, which the caller removes at its stop; 0
// when none was needed (firewall off, port admitted already) or it failed.
int NetOpenFirewallException(int protocol, int port, int logFailures);
// 1 when the exception was removed.
int NetCloseFirewallException(int protocol, int port, int logFailures);
