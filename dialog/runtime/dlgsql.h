// dlgsql.h - inside the module runtime: statements over the dialog's slots.
//
// Sql builds a statement from fixed text and quoted values, so its size
// follows its parts and no value can end its quotes. Rows owns one query
// statement and closes it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "server/dialog_context.h"

namespace dlg {

// value with every "'" doubled, for use between single quotes.
std::string Quoted(const char* value);

class Sql {
 public:
  explicit Sql(const char* text = "") : text_(text) {}
  Sql& Raw(const char* text) {
    text_ += text;
    return *this;
  }
  Sql& Raw(const std::string& text) {
    text_ += text;
    return *this;
  }
  // The value between single quotes.
  Sql& Value(const char* value) {
    text_ += '\'';
    text_ += Quoted(value);
    text_ += '\'';
    return *this;
  }
  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

class Rows {
 public:
  Rows(DialogContext* ctx, const Sql& sql)
      : ctx_(ctx), statement_(ctx->services.DialogDbQuery(ctx, sql.c_str())) {}
  ~Rows() {
    if (statement_ >= 0) ctx_->services.OdbcCloseQuery(statement_);
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  bool Ok() const { return statement_ >= 0; }
  bool Next() { return statement_ >= 0 && ctx_->services.OdbcFetch(statement_) == 1; }
  // The column as text; "" for NULL or a missing column.
  const char* Text(const char* column) const {
    const char* v = ctx_->services.OdbcGetString(statement_, column);
    return v ? v : "";
  }
  // The column as number (a timestamp as seconds since 1970 of that local
  // time); 0 for NULL.
  uint32_t UInt(const char* column) const { return ctx_->services.OdbcGetUInt(statement_, column); }
  // The column by the record's copy rule.
  int Field(char* out, size_t size, const char* column) const;

 private:
  DialogContext* ctx_;
  int statement_;
};

int Exec(DialogContext* ctx, const Sql& sql);

// The entries of a contact's email list (split at "," and ";", trimmed,
// empty ones left out).
std::vector<std::string> ListEntries(const char* list);

// Local time as "dd.mm.yyyy hh:mm:ss".
std::string LogTime(int32_t time);

}  // namespace dlg
