// template.h - page templates of the socket web server.
//
// Owns: the rendering of one template file over an ODBC connection. SELECT
// blocks repeat their content per row, IF blocks show or hide it, BREAK
// leaves a SELECT loop, ELSE inverts the innermost block, INSERT, UPDATE,
// DELETE, CREATE, DROP, ALTER and RENAME run statements, and "$name$"
// inserts a column of the current row, an engine value ("error",
// "loopcount") or a request variable, HTML-escaped.
//
// Values put into a statement are checked where they stand: inside '...'
// an apostrophe becomes byte 146, inside "..." a double quote is refused,
// outside quotes only a number (optional sign, digits, at most one decimal
// point) is taken. A refused value, or a statement that does not fit its
// 8192-byte buffer before or after substitution, is not run: its block
// fails like a failed statement, with the reason in "error" ("value of
// $name$ not allowed here"). In IF and BREAK the operands are the words of
// the template's text: a variable's value is one operand, whatever blanks
// or quotes it holds.
//
// TplRender is called by the dispatch after the header lines up to
// "Connection"; it sends "Content-Length", the empty line and the page, and
// returns 0. Errors in the template end the rendering with the error lines
// appended to the page and logged. Nothing is thrown.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "common/membuf.h"
#include "net/httpreq.h"

enum : int {
  TPL_STATEMENT_SIZE = 8192,
  TPL_NAME_MAX = 63,
  TPL_DEPTH_MAX = 64,
};

// Block kinds, in the order of their keywords.
enum : int {
  TPL_SELECT, TPL_IF, TPL_INSERT, TPL_UPDATE, TPL_DELETE, TPL_BREAK,
  TPL_ELSE, TPL_CREATE, TPL_DROP, TPL_ALTER, TPL_RENAME,
};

int TplRender(int socket, SSL* tls, int odbc, const HttpVarTable* vars, const char* path);

// Renders the template text into *out (appended); the body of TplRender.
void TplRenderText(const char* text, size_t length, int odbc, const HttpVarTable* vars,
                   MemBuf* out);

// The kind whose keyword begins the text (case-sensitive), or -1.
int TplKeyword(const char* text);

// A condition with its keyword as first word: positive for true, 0 for
// false, negative for a syntax error.
int TplEvalCondition(const char* statement);
