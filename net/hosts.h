// hosts.h - the server's own hosts file.
//
// Owns: the process-wide table of host names pinned to addresses by the
// file "hosts" (beside the program, one or two folders above it, or in the
// suite's application data folder; the first that exists on the first
// lookup is kept for the life of the process). The table is read again
// whenever the file's modification time changes and is not used while the
// file is missing. Names compare exactly (case-sensitive). One lock guards
// the table, the path and the recorded time, so lookups may come from any
// thread. Nothing is logged; a missing file or bad line simply gives no hit.
//
// Callers: NetResolve and NetConnectHost (socket layer) ask it before the
// system resolver; HostsSplit also cuts header values for the mail code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/socket.h"

// 1 and the first entry of the name whose family matches (1 IPv4, 2 IPv6,
// 0 or 3 and above either), else 0.
int HostsLookup(NetAddress* out, int family, const char* name);
// Clears the table and fills it from the file; false when the file cannot
// be opened (the table stays empty).
bool HostsLoad();
// Whether a hosts file exists in one of the places searched; fixes the path
// as the first lookup does.
bool HostsLocateFile();
// Cuts a line into fields at the delimiters. Quotes (' or ") and "<" open a
// group that is kept whole with its closing character; empty fields are
// dropped, stored fields trimmed of white space. No field at all gives one
// empty field.
void HostsSplit(std::vector<std::string>& fields, std::string_view line, const char* delimiters);
