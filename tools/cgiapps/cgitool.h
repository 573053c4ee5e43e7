// cgitool.h - what the CGI tools share: the request's end of standard
// input, their parameters from the environment and the confinement of the
// paths a request names to the configured spool folders.
#pragma once

#include <initializer_list>
#include <string>

// Reads and drops standard input in blocks of 4096 bytes until a read
// fails or returns nothing.
void CgiDrainInput();
// The value of the first environment entry whose name matches without
// regard to case; null when there is none.
const char* CgiParam(const char* name);
// A file to read: its real path, which must lie inside a spool folder
// (the virtual folders' configured folders but the cgi-bin folder). The
// spool folders hold recordings, faxes and greetings: they count only for
// a request whose login succeeded (AUTH_STATUS "0", set by the API web
// server alone); for any other request every path is outside.
bool CgiConfineSource(const char* path, std::string* resolved);
// A file to write: the real path of its folder inside a spool folder and a
// plain name ending in one of the tool's extensions (without regard to
// case), so that a request cannot leave a page or script of its own in a
// folder the web server serves; an existing entry of that name must not be
// a symbolic link. The tools write into a fresh file beside it and rename
// that over it (CgiTempBeside, CgiReplace), so no link is ever followed.
bool CgiConfineDest(const char* path, std::initializer_list<const char*> extensions,
                    std::string* resolved);
// A new empty file in the folder of dest whose name ends like dest's
// (the extension decides the written format); empty on failure.
std::string CgiTempBeside(const std::string& dest);
// Renames temp over dest; on failure temp is removed. 1/0.
int CgiReplace(const std::string& temp, const std::string& dest);
