// htaccess.h - the ".htaccess" file of a host's document folder.
//
// Owns: the directives the socket web server reads there. RewriteMatch
// (pattern, replacement): when the ECMAScript pattern matches the whole URL,
// every match in it is replaced (with $1-$9 and $&), the result cut to 259
// characters; the first matching line wins. AddCharset (charset, extension
// with its dot): the first line for the file's extension gives its charset;
// AddDefaultCharset (charset): the last such line gives the charset of every
// other file. Charsets are cut to 31 characters, lines to 1023; directive
// names compare without regard to case and unknown lines are ignored. A
// pattern that is not a valid expression is logged once and its line is
// ignored. A missing file applies nothing.
//
// Callers: the dispatch of the socket web server. Nothing is thrown.
#pragma once

#include <cstddef>

enum : int { HTTP_REWRITE_MAX = 259 };

// 1 when the pattern matches the whole text, 0 when not, -1 when the
// pattern is not a valid expression.
int HttpRegexMatch(const char* text, const char* pattern);
// Every match of the pattern in text replaced, into out (cut to size - 1):
// 1, or 0 for an invalid pattern (out then empty).
int HttpRegexReplace(char* out, size_t size, const char* text, const char* pattern,
                     const char* replacement);
// 1 with the rewritten URL in out when a RewriteMatch line applies, else 0.
int HttpRewriteMatch(const char* htaccessPath, const char* url, char* out, size_t size);
// 1 with the charset in out when one applies to the file, else 0.
int HttpAddCharset(const char* htaccessPath, const char* filePath, char* out, size_t size);
