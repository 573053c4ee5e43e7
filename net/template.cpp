// template.cpp - the template engine (contract in template.h).
#include "net/template.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "db/odbc.h"

namespace {

constexpr const char* kKeywords[] = {"SELECT", "IF",   "INSERT", "UPDATE", "DELETE", "BREAK",
                                     "ELSE",   "CREATE", "DROP", "ALTER",  "RENAME"};
constexpr char kApostrophe = static_cast<char>(146);

struct Block {
  int kind = 0;
  int statement = -1;
  size_t loopStart = 0;
  int loopLine = 0;
  int row = 0;
  std::string error;
  bool inactive = false;
  bool hidden = false;
};

struct Context {
  const char* text = nullptr;
  size_t length = 0;
  int odbc = -1;
  const HttpVarTable* vars = nullptr;
  MemBuf* out = nullptr;
  Block blocks[TPL_DEPTH_MAX];
  int depth = 0;
  int line = 1;
  char number[128] = "";
  std::string column;  // a column value outlives the next fetch
};

void Append(Context* c, const char* text, size_t n) { MemBufAppend(c->out, text, n); }
void Append(Context* c, const std::string& text) { Append(c, text.data(), text.size()); }

void AppendError(Context* c, const std::string& message) {
  char text[TPL_STATEMENT_SIZE + 64];
  Append(c, "</body><b>\r\n");
  snprintf(text, sizeof text, "%s in line #%d<br>\r\n", message.c_str(), c->line);
  Append(c, text, strlen(text));
  LogWrite("HTTP parse error: line #%d: %s", c->line, message.c_str());
}

void CloseBlock(Block* b) {
  if (b->statement >= 0) OdbcCloseQuery(b->statement);
  *b = Block{};
}

// The engine's own value of a name, or null.
const char* SpecialVar(Context* c, const char* name) {
  if (*name == '\\') ++name;
  if (strcmp(name, "error") == 0) return c->depth > 0 ? c->blocks[c->depth - 1].error.c_str() : "";
  if (strcmp(name, "loopcount") == 0) {
    for (int i = c->depth - 1; i >= 0; --i) {
      if (c->blocks[i].row > 0) {
        snprintf(c->number, sizeof c->number, "%d", c->blocks[i].row);
        return c->number;
      }
    }
    return nullptr;
  }
  for (int i = c->depth - 1; i >= 0; --i) {
    const Block& b = c->blocks[i];
    if (b.hidden || b.statement < 0) continue;
    if (const char* v = OdbcGetString(b.statement, name)) {
      c->column = v;
      return c->column.c_str();
    }
  }
  return nullptr;
}

const char* Lookup(Context* c, const char* name) {
  const char* v = SpecialVar(c, name);
  return v ? v : TplVarsLookup(c->vars, name);
}

// The name between the "$" at text[at] and the next "$" (at most 63
// characters, within the text): its length, or -1 without a closing "$".
int NameAt(const char* text, size_t length, size_t at) {
  for (size_t n = 0; n <= TPL_NAME_MAX && at + 1 + n < length; ++n) {
    if (text[at + 1 + n] == '$') return static_cast<int>(n);
  }
  return -1;
}

// A number as SQL reads it: an optional sign, digits and at most one
// decimal point. Nothing else may stand outside quotes, since a word there
// would be read as a column or a keyword ("rowid" matches every row).
bool IsSqlNumber(const std::string& v) {
  size_t i = !v.empty() && (v[0] == '-' || v[0] == '+') ? 1 : 0;
  bool digit = false, point = false;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') {
      digit = true;
    } else if (v[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// Replaces the variables of an SQL statement. A value is checked against
// the quotes it stands in; a refused value gives false with the reason in
// *why.
bool Substitute(Context* c, const std::string& statement, std::string* result, std::string* why) {
  result->clear();
  char quote = 0;
  for (size_t i = 0; i < statement.size(); ++i) {
    const char ch = statement[i];
    if (ch != '$') {
      if (quote == 0 && (ch == '\'' || ch == '"')) {
        quote = ch;
      } else if (ch == quote) {
        quote = 0;
      }
      *result += ch;
      continue;
    }
    const int n = NameAt(statement.data(), statement.size(), i);
    const std::string name = n < 0 ? std::string() : statement.substr(i + 1, static_cast<size_t>(n));
    const char* found = n < 0 ? nullptr : Lookup(c, name.c_str());
    if (!found) {
      *result += '$';
      continue;
    }
    std::string value = found;
    for (char& v : value) {
      if (v == '\'') v = kApostrophe;
    }
    if ((quote == 0 && !IsSqlNumber(value)) ||
        (quote == '"' && value.find('"') != std::string::npos)) {
      *why = "value of $" + name + "$ not allowed here";
      return false;
    }
    *result += value;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

void FailBlock(Context* c, Block* b, const char* what, const char* detail) {
  char head[128];
  snprintf(head, sizeof head, "%s in line #%d <br>", what, c->line);
  b->error = std::string(head) + (detail ? detail : "");
  b->hidden = true;
}

bool IsNumber(const std::string& w) {
  if (w.empty()) return false;
  size_t i = w[0] == '-' || w[0] == '+' ? 1 : 0;
  if (i == w.size()) return false;
  for (; i < w.size(); ++i) {
    if (w[i] < '0' || w[i] > '9') return false;
  }
  return true;
}

// The words of an IF or BREAK statement, its keyword first, with the
// variables replaced. The words are found in the template's own text, so a
// value stays one operand whatever blanks or quotes it holds. A word that
// begins with an unknown variable is empty. False when the statement with
// its values does not fit.
bool ConditionWords(Context* c, const std::string& statement, std::vector<std::string>* words) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  size_t total = statement.size();
  size_t i = 0;
  while (i < statement.size()) {
    if (blank(statement[i])) {
      ++i;
      continue;
    }
    const char quote = statement[i] == '"' || statement[i] == '\'' ? statement[i] : 0;
    if (quote) ++i;
    const size_t start = i;
    std::string word;
    bool unknown = false;
    while (i < statement.size() && (quote ? statement[i] != quote : !blank(statement[i]))) {
      if (statement[i] == '$') {
        const int n = NameAt(statement.data(), statement.size(), i);
        const std::string name =
            n < 0 ? std::string() : statement.substr(i + 1, static_cast<size_t>(n));
        if (const char* found = n < 0 ? nullptr : Lookup(c, name.c_str())) {
          std::string value = found;
          for (char& v : value) {
            if (v == '\'') v = kApostrophe;
          }
          word += value;
          total += value.size();
          total -= static_cast<size_t>(n) + 2;
          i += static_cast<size_t>(n) + 2;
          continue;
        }
        if (i == start) unknown = true;
      }
      word += statement[i++];
    }
    if (quote && i < statement.size()) ++i;  // the closing quote
    words->push_back(unknown ? std::string() : word);
  }
  return total < TPL_STATEMENT_SIZE;
}

// A condition's words, its keyword first: positive for true, 0 for false,
// negative for a syntax error.
int EvalWords(const std::vector<std::string>& words) {
  const size_t count = words.size();
  if (count == 1) return 0;
  if (count == 2) return words[1].empty() ? 0 : 1;
  if (count != 4) return -1;
  const std::string& left = words[1];
  const std::string& right = words[3];
  const char* o = words[2].c_str();
  const bool numeric = IsNumber(left) && IsNumber(right);
  const long long l = numeric ? strtoll(left.c_str(), nullptr, 10) : 0;
  const long long r = numeric ? strtoll(right.c_str(), nullptr, 10) : 0;
  const int cmp = strcasecmp(left.c_str(), right.c_str());
  if (strcasecmp(o, "eq") == 0) return numeric ? l == r : cmp == 0;
  if (strcasecmp(o, "neq") == 0) return numeric ? l != r : cmp != 0;
  if (strcasecmp(o, "lt") == 0) return numeric ? l < r : cmp < 0;
  if (strcasecmp(o, "leq") == 0) return numeric ? l <= r : cmp <= 0;
  if (strcasecmp(o, "gt") == 0) return numeric ? l > r : cmp > 0;
  if (strcasecmp(o, "geq") == 0) return numeric ? l >= r : cmp >= 0;
  if (strcasecmp(o, "starts") == 0) return StrStartsWithNoCase(left.c_str(), right.c_str()) ? 1 : 0;
  if (strcasecmp(o, "ends") == 0) return StrEndsWithNoCase(left.c_str(), right.c_str()) ? 1 : 0;
  if (strcasecmp(o, "bitand") == 0) {
    const long long both = l & r;
    return !numeric || both < 0 ? -1 : both > 0;
  }
  return -1;
}

// Runs an opening tag whose statement is `statement` (overlong: it did
// not fit). False when the rendering ends.
bool Open(Context* c, int kind, const std::string& statement, bool overlong, size_t after) {
  if (c->depth == TPL_DEPTH_MAX) {
    AppendError(c, "maximum recursion depth exceeded");
    return false;
  }
  const bool inactive =
      c->depth > 0 && (c->blocks[c->depth - 1].inactive || c->blocks[c->depth - 1].hidden);
  if (kind == TPL_BREAK && inactive) return true;
  Block& b = c->blocks[c->depth++];
  b = Block{};
  b.kind = kind;
  b.inactive = inactive;
  if (inactive) return true;
  if (kind == TPL_IF || kind == TPL_BREAK) {
    std::vector<std::string> words;
    const int r = overlong || !ConditionWords(c, statement, &words) ? -1 : EvalWords(words);
    if (r < 0) {
      // a condition that cannot be evaluated ends the page
      AppendError(c, kind == TPL_IF ? "syntax error in IF statement"
                                    : "syntax error in BREAK statement");
      return false;
    }
    if (kind == TPL_IF) {
      b.hidden = r == 0;
      return true;
    }
    --c->depth;  // the BREAK block goes at once
    if (c->depth == 0 || c->blocks[c->depth - 1].kind != TPL_SELECT) {
      AppendError(c, "BREAK without SELECT");
      return false;
    }
    if (r > 0) c->blocks[c->depth - 1].inactive = true;
    return true;
  }
  const char* what = kind == TPL_SELECT ? "query failed" : "statement failed";
  std::string text, why;
  if (overlong) {
    FailBlock(c, &b, what, "statement too long");
  } else if (!Substitute(c, statement, &text, &why)) {
    FailBlock(c, &b, what, why.c_str());
  } else if (text.size() >= TPL_STATEMENT_SIZE) {
    FailBlock(c, &b, what, "statement too long after substitution");
  }
  if (b.hidden) return true;
  switch (kind) {
    case TPL_SELECT: {
      b.statement = OdbcQuery(c->odbc, text.c_str());
      if (b.statement < 0) {
        FailBlock(c, &b, "query failed", OdbcLastError(c->odbc));
        break;
      }
      b.loopStart = after;
      b.loopLine = c->line;
      if (OdbcFetch(b.statement) == 1) {
        b.row = 1;
      } else {
        b.hidden = true;
      }
      break;
    }
    default:
      if (OdbcExecute(c->odbc, text.c_str()) != 1) {
        FailBlock(c, &b, "statement failed", OdbcLastError(c->odbc));
      }
      break;
  }
  return true;
}

// An end tag of kind at c->text[at] ("</"); *next is where the scan goes
// on. False when the rendering ends.
bool Close(Context* c, int kind, size_t at, size_t* next) {
  if (c->depth == 0) {
    AppendError(c, std::string(kKeywords[kind]) + " end without " + kKeywords[kind] + " start");
    return false;
  }
  const char* gt = static_cast<const char*>(memchr(c->text + at, '>', c->length - at));
  *next = gt ? static_cast<size_t>(gt - c->text) + 1 : c->length;
  Block& b = c->blocks[c->depth - 1];
  if (b.kind != kind) {
    AppendError(c, std::string("/") + kKeywords[b.kind] + " expected, but /" + kKeywords[kind] +
                       " found");
    return false;
  }
  if (b.kind == TPL_SELECT && !b.inactive && b.statement >= 0 && OdbcFetch(b.statement) == 1) {
    b.hidden = false;
    ++b.row;
    *next = b.loopStart;
    c->line = b.loopLine;  // the loop's lines are counted once per row
    return true;
  }
  CloseBlock(&b);
  --c->depth;
  return true;
}

void Escape(Context* c, const char* value) {
  for (const char* p = value; *p; ++p) {
    switch (*p) {
      case '<': Append(c, "&lt;", 4); break;
      case '>': Append(c, "&gt;", 4); break;
      case '&': Append(c, "&amp;", 5); break;
      case '"': Append(c, "&quot;", 6); break;
      case '\\': Append(c, "&#092;", 6); break;
      // a value must not leave a single-quoted attribute either
      case '\'': Append(c, "&#39;", 5); break;
      default: Append(c, p, 1); break;
    }
  }
}

void Render(Context* c) {
  size_t i = 0;
  while (i < c->length) {
    const char* p = c->text + i;
    const size_t left = c->length - i;
    if (p[0] == '<' && left > 2 && p[1] == '/') {
      const int kind = TplKeyword(p + 2);
      if (kind >= 0) {
        if (!Close(c, kind, i, &i)) return;
        continue;
      }
    }
    const int kind = p[0] == '<' && left > 1 ? TplKeyword(p + 1) : -1;
    if (kind == TPL_ELSE) {
      if (c->depth == 0) {
        AppendError(c, "ELSE without statement");
        return;
      }
      Block& b = c->blocks[c->depth - 1];
      b.hidden = !b.hidden;
      i += 6;
      continue;
    }
    if (kind >= 0) {
      // The statement ends at the first ">" not directly after "<", so
      // that SQL's "<>" stays in it.
      size_t end = i + 1;
      while (end < c->length && !(c->text[end] == '>' && c->text[end - 1] != '<')) ++end;
      const size_t size = end - (i + 1);
      const bool overlong = size >= TPL_STATEMENT_SIZE;
      std::string statement(c->text + i + 1, overlong ? TPL_STATEMENT_SIZE - 1 : size);
      const size_t after = end < c->length ? end + 1 : c->length;
      if (!Open(c, kind, statement, overlong, after)) return;
      i = after;
      continue;
    }
    if (*p == '\n') ++c->line;
    if (c->depth > 0 && (c->blocks[c->depth - 1].inactive || c->blocks[c->depth - 1].hidden)) {
      ++i;
      continue;
    }
    if (*p == '$') {
      const int n = NameAt(c->text, c->length, i);
      if (n >= 0) {
        const std::string name(p + 1, static_cast<size_t>(n));
        if (const char* v = Lookup(c, name.c_str())) {
          Escape(c, v);
          i += static_cast<size_t>(n) + 2;
          continue;
        }
      }
    }
    Append(c, p, 1);
    ++i;
  }
  for (int d = c->depth - 1; d >= 0; --d) {
    AppendError(c, std::string("/") + kKeywords[c->blocks[d].kind] + " expected");
  }
}

}  // namespace

int TplKeyword(const char* text) {
  for (int k = 0; k < static_cast<int>(sizeof kKeywords / sizeof kKeywords[0]); ++k) {
    if (strncmp(text, kKeywords[k], strlen(kKeywords[k])) == 0) return k;
  }
  return -1;
}

int TplEvalCondition(const char* statement) {
  StrList list;
  const int count = StrListSplit(&list, statement, " \t");
  std::vector<std::string> words;
  for (int n = 0; n < count; ++n) {
    const char* w = StrListGet(&list, n);
    // an unknown variable stays in the text and counts as empty
    words.emplace_back(w && w[0] != '$' ? w : "");
  }
  StrListFree(&list);
  return EvalWords(words);
}

void TplRenderText(const char* text, size_t length, int odbc, const HttpVarTable* vars,
                   MemBuf* out) {
  // The scan reads keywords past a "<" as texts: the copy ends in a zero.
  std::string copy(text, length);
  Context c;
  c.text = copy.c_str();
  c.length = length;
  c.odbc = odbc;
  c.vars = vars;
  c.out = out;
  Render(&c);
  for (int d = c.depth - 1; d >= 0; --d) CloseBlock(&c.blocks[d]);
}

int TplRender(int socket, SSL* tls, int odbc, const HttpVarTable* vars, const char* path) {
  FILE* f = fopen(path, "rb");
  std::string text;
  if (f) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (ferror(f)) text.clear();
  }
  if (!f || ferror(f)) {
    if (f) fclose(f);
    // the headers are out already: an empty page
    LogWrite("HTTP error: can't read template '%s'", path);
    NetSendLine(socket, tls, "Content-Length: 0");
    NetSendLine(socket, tls, "");
    return 0;
  }
  fclose(f);
  MemBuf out;
  MemBufInit(&out);
  TplRenderText(text.data(), text.size(), odbc, vars, &out);
  char head[64];
  const int n = snprintf(head, sizeof head, "Content-Length: %u\r\n\r\n", out.total);
  NetSendAll(socket, tls, head, n);
  if (out.total > 0) NetSendAll(socket, tls, out.data, static_cast<int>(out.total));
  MemBufFree(&out);
  return 0;
}
