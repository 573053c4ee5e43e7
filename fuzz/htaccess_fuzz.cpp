// htaccess_fuzz.cpp - the .htaccess directives with the input as the file.
//
// A few URLs and file names are looked up against it: a rewritten URL never
// exceeds its 259 characters and a charset never its 31, whatever the
// patterns and replacements say; bad patterns must only be passed over.
#include <cstring>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "net/htaccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzRoot() + ".htaccess";
  FuzzWriteFile(path, data, size);
  static const char* const kUrls[] = {"/", "/index.html", "/old/page.htm?x=1", "/a/b/c.txt",
                                      "/doc/readme"};
  for (const char* url : kUrls) {
    char out[512];
    memset(out, 'X', sizeof out);
    const int r = HttpRewriteMatch(path.c_str(), url, out, sizeof out);
    FuzzCheck(r == 0 || r == 1);
    if (r == 1) FuzzCheck(strnlen(out, sizeof out) <= HTTP_REWRITE_MAX);
  }
  static const char* const kFiles[] = {"/srv/a.txt", "/srv/b.HTML", "/srv/noext", "/srv/x.y/z"};
  for (const char* file : kFiles) {
    char out[64];
    memset(out, 'X', sizeof out);
    const int r = HttpAddCharset(path.c_str(), file, out, sizeof out);
    FuzzCheck(r == 0 || r == 1);
    if (r == 1) FuzzCheck(strnlen(out, sizeof out) <= 31);
  }
  return 0;
}
