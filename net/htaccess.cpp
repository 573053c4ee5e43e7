// htaccess.cpp - RewriteMatch and the charset directives (contract in
// htaccess.h).
#include "net/htaccess.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
// g++ 12 warns of a maybe-uninitialized std::function inside the regex
// compiler's own state copies once they are inlined (a false positive of
// the library's code, not of ours).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"

namespace {

constexpr size_t kLineMax = 1023;
constexpr size_t kCharsetMax = 31;

// Compiles a pattern; false for one std::regex refuses. Each refused
// pattern is logged once per process, not once per request.
bool Compile(const std::string& pattern, std::regex* out) {
  try {
    *out = std::regex(pattern, std::regex::ECMAScript);
    return true;
  } catch (const std::exception&) {
    // Connections are served on several threads, so the set of patterns already logged is shared
    // under a lock; insert reports true just for the first sighting.
    static std::mutex lock;
    static std::set<std::string> logged;
    std::lock_guard<std::mutex> hold(lock);
    if (logged.insert(pattern).second) {
      LogWrite("HTTP error: invalid pattern '%s' in .htaccess ignored", pattern.c_str());
    }
    return false;
  }
}

// Copies at most max bytes and never more than size - 1, always ending with a zero: 300 characters
// with size 260 and max 259 leave 259. With size 0 nothing is written.
void CopyCut(char* out, size_t size, const std::string& text, size_t max) {
  if (size == 0) return;
  size_t n = text.size();
  if (n > max) n = max;
  if (n > size - 1) n = size - 1;
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// The lines of the file split into words, each line cut to 1023 characters.
bool ReadLines(const char* path, std::vector<std::vector<std::string>>* lines) {
  FILE* f = path ? fopen(path, "re") : nullptr;
  if (!f) return false;
  std::string line;
  int c;
  // Ends the current line: cuts it, splits it and empties the buffer for the next one. There is no
  // quoting, so a pattern or replacement cannot contain a blank; counting \r as a blank lets files
  // with CRLF endings work.
  auto flush = [&] {
    if (line.size() > kLineMax) line.resize(kLineMax);
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t\r", pos)) != std::string::npos) {
      size_t end = line.find_first_of(" \t\r", pos);
      if (end == std::string::npos) end = line.size();
      words.push_back(line.substr(pos, end - pos));
      pos = end;
    }
    if (!words.empty()) lines->push_back(std::move(words));
    line.clear();
  };
  while ((c = fgetc(f)) != EOF) {
    if (c == '\n') {
      flush();
    } else if (line.size() <= kLineMax) {
      line += static_cast<char>(c);
    }
  }
  // The last line may lack its newline; an empty one yields no words and is not stored.
  flush();
  fclose(f);
  return true;
}

bool Whole(const std::string& text, const std::regex& re) {
  try {
    return std::regex_match(text, re);
  } catch (const std::exception&) {
    return false;  // the matcher gave up (too complex)
  }
}

bool Replace(const std::string& text, const std::regex& re, const std::string& replacement,
             std::string* out) {
  try {
    *out = std::regex_replace(text, re, replacement);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// A match the library gives up on also counts as 0; -1 is kept for patterns that do not compile.
int HttpRegexMatch(const char* text, const char* pattern) {
  std::regex re;
  if (!Compile(pattern, &re)) return -1;
  return Whole(text, re) ? 1 : 0;
}

int HttpRegexReplace(char* out, size_t size, const char* text, const char* pattern,
                     const char* replacement) {
  // Emptied first, so that every failure below leaves a valid empty string.
  if (size > 0) out[0] = 0;
  std::regex re;
  std::string result;
  if (!Compile(pattern, &re) || !Replace(text, re, replacement, &result)) return 0;
  CopyCut(out, size, result, result.size());
  return 1;
}

int HttpRewriteMatch(const char* htaccessPath, const char* url, char* out, size_t size) {
  std::vector<std::vector<std::string>> lines;
  if (!ReadLines(htaccessPath, &lines)) return 0;
  const std::string text(url);
  for (const auto& words : lines) {
    if (words.size() < 3 || strcasecmp(words[0].c_str(), "RewriteMatch") != 0) continue;
    std::regex re;
    // An invalid or non-matching pattern just passes on to the next line, so one bad directive
    // does not disable those after it.
    if (!Compile(words[1], &re) || !Whole(text, re)) continue;
    std::string result;
    if (!Replace(text, re, words[2], &result)) continue;
    CopyCut(out, size, result, HTTP_REWRITE_MAX);
    return 1;
  }
  return 0;
}

int HttpAddCharset(const char* htaccessPath, const char* filePath, char* out, size_t size) {
  std::vector<std::vector<std::string>> lines;
  if (!ReadLines(htaccessPath, &lines)) return 0;
  // The dot is sought from the last slash on, so a dotted folder does not count: /www/v1.2/readme
  // has no extension and can get just the default charset.
  const char* slash = strrchr(filePath, '/');
  const char* dot = strrchr(slash ? slash : filePath, '.');
  std::string fallback;
  for (const auto& words : lines) {
    if (words.size() >= 3 && dot && strcasecmp(words[0].c_str(), "AddCharset") == 0 &&
        strcasecmp(words[2].c_str(), dot) == 0) {
      // Returning here lets AddCharset win over an AddDefaultCharset line standing before it.
      CopyCut(out, size, words[1], kCharsetMax);
      return 1;
    }
    if (words.size() >= 2 && strcasecmp(words[0].c_str(), "AddDefaultCharset") == 0) {
      // Only remembered, since a later line may still name the extension or replace this default.
      fallback = words[1];
    }
  }
  if (fallback.empty()) return 0;
  CopyCut(out, size, fallback, kCharsetMax);
  return 1;
}

#pragma GCC diagnostic pop
