// The .htaccess directives of the socket web server.
#include "net/htaccess.h"

#include <gtest/gtest.h>

#include <string>

#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

// Each test passes a file name of its own, so no test overwrites rules that another one still
// reads.
std::string WriteHtaccess(const std::string& name, const std::string& text) {
  std::string path = zt::Root() + "/" + name;
  zt::WriteFile(path, text);
  return path;
}

TEST(HttpRewriteMatch, WholeMatchFirstLineWins) {
  const std::string path = WriteHtaccess(
      "rewrite.htaccess",
      "# comment lines and unknown directives are ignored\n"
      "Unknown a b\n"
      "RewriteMatch ([ /never\n"  // invalid: line ignored
      "rewritematch ^/old/(\\w+)\\.htm$ /new/$1.html\r\n"  // case of the name, CR LF
      "RewriteMatch \t/a(b) /x$1$&\n"
      "RewriteMatch /(doc)/(.*) /$2/$1\n"
      "RewriteMatch /doc/.* /second\n"
      "RewriteMatch /long /" + std::string(300, 'L') + "\n");
  // In the "/ab" row $1 is "b" and $& is the whole match "/ab", so "/x$1$&" gives "/xb/ab".
  // "/doc/readme" also matches the later "/second" rule, which must not take effect.
  struct Case {
    const char* url;
    const char* want;  // null: not rewritten
  } cases[] = {
      {"/old/page.htm", "/new/page.html"},
      {"/old/page.htm?x", nullptr},  // a partial match changes nothing
      {"/ab", "/xb/ab"},
      {"/doc/readme", "/readme/doc"},  // the first matching line wins
      {"/zzz", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    char out[512] = "unchanged";
    EXPECT_EQ(HttpRewriteMatch(path.c_str(), c.url, out, sizeof out), c.want ? 1 : 0);
    if (c.want) {
      EXPECT_STREQ(out, c.want);
    }
  }
  char out[512];
  ASSERT_EQ(HttpRewriteMatch(path.c_str(), "/long", out, sizeof out), 1);
  // The 301-character target is cut to 259 characters although out has room for 511, so the limit
  // lies in the rewrite code and not in the caller's buffer.
  EXPECT_EQ(std::string(out), "/" + std::string(258, 'L'));
  // A file that does not exist counts as "not rewritten", the same 0 as when no line matches.
  EXPECT_EQ(HttpRewriteMatch((zt::Root() + "/missing").c_str(), "/ab", out, sizeof out), 0);
  // the invalid pattern is logged once, however often the file is read
  LogFlushAll();
  // The six calls above all read the bad line. The count is exact, so another test that logs this
  // same pattern would break it.
  EXPECT_EQ(nettest::CountInLog("invalid pattern '([' in .htaccess ignored"), 1);
}

// An extension match beats both defaults wherever they stand in the file, and ".TXT" in a rule
// covers "readme.txt".
TEST(HttpAddCharset, FirstExtensionThenLastDefault) {
  const std::string both = WriteHtaccess("charset.htaccess",
                                         "AddDefaultCharset first-default\n"
                                         "AddCharset ISO-8859-1 .TXT\n"
                                         "AddCharset later .txt\n"
                                         "AddCharset " + std::string(40, 'c') + " .csv\n"
                                         "AddDefaultCharset last-default\n");
  const std::string none = WriteHtaccess("nodefault.htaccess", "AddCharset koi8-r .ru\n");
  struct Case {
    const std::string* file;
    const char* path;
    std::string want;  // "": no charset
  } cases[] = {
      {&both, "/srv/a/readme.txt", "ISO-8859-1"},
      {&both, "/srv/a/page.html", "last-default"},
      {&both, "/srv/a.txt/noext", "last-default"},  // a dot in a folder is no extension
      {&both, "/srv/data.csv", std::string(31, 'c')},
      {&none, "/srv/x.ru", "koi8-r"},
      {&none, "/srv/x.html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[64] = "";
    // The 40-character charset of ".csv" comes back as 31 characters though out holds 63, so the
    // name is cut before it is copied out.
    EXPECT_EQ(HttpAddCharset(c.file->c_str(), c.path, out, sizeof out), c.want.empty() ? 0 : 1);
    if (!c.want.empty()) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(HttpRegex, MatchAndReplace) {
  EXPECT_EQ(HttpRegexMatch("/a/b", "/a/.*"), 1);
  // The pattern has to cover the whole text: "/a/b" fits only the start of "/a/b/c".
  EXPECT_EQ(HttpRegexMatch("/a/b/c", "/a/b"), 0);
  EXPECT_EQ(HttpRegexMatch("/a", "(unclosed"), -1);
  char out[16];
  EXPECT_EQ(HttpRegexReplace(out, sizeof out, "a1b2c3", "(\\d)", "<$1>"), 1);
  EXPECT_STREQ(out, "a<1>b<2>c<3>");
  // With no match the text is copied unchanged. A size of 5 leaves four characters and the
  // terminator, and the cut still returns 1.
  EXPECT_EQ(HttpRegexReplace(out, 5, "abcdefgh", "x", "y"), 1);
  EXPECT_STREQ(out, "abcd");
  // An invalid pattern returns 0 and empties out, which still held "abcd".
  EXPECT_EQ(HttpRegexReplace(out, sizeof out, "abc", "[", "y"), 0);
  EXPECT_STREQ(out, "");
}

}  // namespace
