// loggedin.h - a CGI tool run as the web server of the HTTP server API
// runs it for a request whose Windows login succeeded, with the server's
// own code: the URL's query parameters as variables (virtual folders mapped
// to their folders, as the socket web server hands them on), AUTH_STATUS
// "0" and AUTH_TYPE "1", the run, and the head of the output as the server
// reads it. The tests' way to the tools' work behind a login without a
// Kerberos realm of their own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/membuf.h"
#include "common/profile.h"
#include "net/cgi.h"
#include "net/httphost.h"
#include "net/tests/httpd_cases.h"

namespace cgitest {

inline httptest::Response RunLoggedIn(const std::string& program, const std::string& url) {
  HttpRequest req{};
  TplVarsInit(&req.vars);
  snprintf(req.url, sizeof req.url, "%s", url.c_str());
  NetAddress peer{};
  peer.family = 1;
  peer.address[0] = 127;
  peer.address[3] = 1;
  std::string path;
  HttpResolvePath(&req, &peer, "/nonexistent/", 1, &path);
  TplVarsSet(&req.vars, "AUTH_STATUS", "0", 0);
  TplVarsSet(&req.vars, "AUTH_TYPE", "1", 0);
  TplVarsSet(&req.vars, "ZBP_FILENAME", ProfileGetFileName(), 0);
  char** env = CgiBuildEnvironment(&req.vars);
  MemBuf out;
  MemBufInit(&out);
  const int status = CgiExecute(program.c_str(), env, nullptr, 0, &out, nullptr, nullptr);
  CgiFreeEnvironment(env);
  TplVarsFree(&req.vars);
  httptest::Response r;
  if (status != 200) {
    r.status = status;
  } else {
    CgiHead head;
    CgiParseOutput(out.data, out.total, &head);
    r.status = atoi(head.statusLine.c_str() + 9);
    r.head = head.statusLine + "\r\n";
    for (const std::string& l : head.lines) r.head += l + "\r\n";
    if (out.data) r.body.assign(reinterpret_cast<const char*>(out.data) + head.bodyOffset, out.total - head.bodyOffset);
  }
  MemBufFree(&out);
  return r;
}

}  // namespace cgitest
