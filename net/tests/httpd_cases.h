// httpd_cases.h - what the web server's tests share, in process and through
// the server program: the two docroots, the host sections, and the table of
// curl requests with their answers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/profile.h"
#include "testsupport/testsupport.h"

namespace httptest {

inline std::string Thousand() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// A file past the size that leaves in one write, with no short period, so
// that a part sent from a wrong offset shows.
inline std::string Big() {
  std::string s(200000, '\0');
  uint32_t x = 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The named host's folder a and the unnamed host's folder b (both with a
// trailing slash): index pages, files for ranges and charsets, a folder and a
// fifo that look like pages, our own 404 and an .htaccess with rewrites.
inline void WriteDocroots(const std::string& a, const std::string& b) {
  mkdir(a.c_str(), 0700);
  mkdir(b.c_str(), 0700);
  zt::WriteFile(a + "index.html", "named host\n");
  zt::WriteFile(b + "index.html", "unnamed host\n");
  zt::WriteFile(b + "1000.bin", Thousand());
  zt::WriteFile(b + "big.bin", Big());
  zt::WriteFile(b + "empty.txt", "");
  zt::WriteFile(b + "note.txt", "text\n");
  zt::WriteFile(b + "404.html", "<p>our own 404</p>\n");
  zt::WriteFile(b + "page.dbhtml", "template");
  mkdir((b + "dir.html").c_str(), 0700);
  mkdir((b + "a").c_str(), 0700);
  mkfifo((b + "fifo.html").c_str(), 0600);
  zt::WriteFile(b + ".htaccess",
                "RewriteMatch /old/(\\w+)\\.htm /$1.txt\n"
                "RewriteMatch ([ /bad\n"
                "AddCharset ISO-8859-1 .txt\n"
                "AddDefaultCharset windows-1252\n");
}

// One host section "http0<n>" of the current profile.
inline void Host(int n, const std::string& docroot, const char* name, int port) {
  const std::string section = "http0" + std::to_string(n);
  ProfileSetString(section.c_str(), "docroot", docroot.c_str());
  if (*name) ProfileSetString(section.c_str(), "host", name);
  ProfileSetInt(section.c_str(), "port", port);
}

struct Response {
  int status = 0;
  std::string head, body;
};

inline Response Parse(const std::string& out) {
  Response r;
  size_t end = out.find("\r\n\r\n");
  r.head = out.substr(0, end == std::string::npos ? out.size() : end + 2);
  r.body = end == std::string::npos ? "" : out.substr(end + 4);
  if (out.rfind("HTTP/1.1 ", 0) == 0) r.status = atoi(out.c_str() + 9);
  return r;
}

// curl with the arguments on "http://<address>:<port><path>"; address is
// "127.0.0.1" or "[::1]".
inline Response Curl(const std::string& args, const std::string& address, int port,
                     const std::string& path = "/") {
  std::string out;
  zt::Shell("curl -s -i --max-time 10 " + args + " 'http://" + address + ":" +
                std::to_string(port) + path + "'",
            &out);
  return Parse(out);
}

// One request of a table and what its answer holds.
struct CurlCase {
  std::string args;  // without the URL: the path is appended to it
  std::string path;
  int status;
  std::string inHead;
  std::string body;  // "-": not compared
};

// Each case through curl: its status, the server line, the head part and
// the body.
inline void RunCurlCases(const std::vector<CurlCase>& cases, const std::string& address, int port) {
  for (const CurlCase& c : cases) {
    SCOPED_TRACE(address + " " + c.args + " " + c.path);
    Response r = Curl(c.args, address, port, c.path);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_NE(r.head.find("Server: ZUVABOX/3.0.27-34\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find(c.inHead), std::string::npos) << r.head;
    if (c.body != "-") {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The table, for the named host "box.test" on folder a and the unnamed host
// (acceptAll) on folder b, both on the port.
inline void CurlTable(const std::string& address, int port) {
  const std::string longHost(256, 'h');
  const std::vector<CurlCase> cases = {
      {"--path-as-is", "/../x", 404, "", "<p>our own 404</p>\n"},
      {"--path-as-is", "/a/..", 404, "", "-"},
      {"--path-as-is", "/fax.in/../x", 404, "", "-"},
      {"--path-as-is", "/a/../index.html", 404, "", "-"},
      {"-X PUT", "/", 405, "Allow: GET, POST\r\n", "-"},
      {"-X get", "/", 405, "Allow: GET, POST\r\n", "-"},
      {"-r -100", "/1000.bin", 206, "Content-Range: bytes 900-999/1000\r\n",
       Thousand().substr(900)},
      {"-r 500-", "/1000.bin", 206, "Content-Range: bytes 500-999/1000\r\n",
       Thousand().substr(500)},
      {"-r 900-2000", "/1000.bin", 206, "Content-Length: 100\r\n", Thousand().substr(900)},
      {"-r 0-1,5-6", "/1000.bin", 206, "Content-Range: bytes 0-1/1000\r\n", "ab"},
      {"-r 0-10", "/empty.txt", 200, "Content-Length: 0\r\n", ""},
      // small answers leave in one write, larger ones by sendfile
      {"", "/big.bin", 200, "Content-Length: 200000\r\n", Big()},
      {"-r 100000-", "/big.bin", 206, "Content-Range: bytes 100000-199999/200000\r\n", Big().substr(100000)},
      {"-r 0-65535", "/big.bin", 206, "Content-Range: bytes 0-65535/200000\r\n", Big().substr(0, 65536)},
      {"-r 150001-150100", "/big.bin", 206, "Content-Range: bytes 150001-150100/200000\r\n",
       Big().substr(150001, 100)},
      {"", "/1000.bin", 200, "; charset=windows-1252\r\nContent-Length: 1000\r\n",
       Thousand()},
      {"-H 'Host: box.test'", "/", 200, "Connection: keep-alive\r\n", "named host\n"},
      {"-H 'Host: box.test:" + std::to_string(port) + "'", "/", 200, "", "unnamed host\n"},
      {"-H 'Host:'", "/", 200, "", "unnamed host\n"},
      {"-H 'Host: " + longHost + "'", "/", 400, "", "-"},
      {"", "/dir.html", 404, "", "<p>our own 404</p>\n"},
      {"", "/fifo.html", 404, "", "-"},
      {"", "/missing.html", 404, "Content-Length: 19\r\n", "<p>our own 404</p>\n"},
      // a body is taken where the request is served, refused unread elsewhere
      {"-d abc", "/missing.html", 404, "", "<p>our own 404</p>\n"},
      {"-d abc", "/note.txt", 200, "", "text\n"},
      {"", "/old/note.htm", 200, "Content-Type: text/plain; charset=ISO-8859-1\r\n", "text\n"},
      {"", "/old/note.htm.x", 404, "", "-"},  // only a whole match rewrites
      // a folder's rules are never sent
      {"", "/.htaccess", 404, "", "<p>our own 404</p>\n"},
      {"", "/.HTACCESS", 404, "", "<p>our own 404</p>\n"},
      // a template twin: rendered, made now, never cached or ranged
      {"-r 0-1", "/page.html", 200, "Cache-Control: no-cache\r\nConnection: keep-alive\r\n"
       "Content-Length: 8\r\n", "template"},
      {"-H 'Connection: close'", "/note.txt?a=1#frag", 200, "Connection: close\r\n", "text\n"},
  };
  RunCurlCases(cases, address, port);
}

inline int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

}  // namespace httptest
