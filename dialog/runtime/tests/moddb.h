// moddb.h - the databases of the tests that run dialog modules in process:
// one SQLite database and one private PostgreSQL cluster, each made from
// the schema files the way an installation makes it, reached through the
// server's ODBC layer and dialog runtime, and the dialog contexts on them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "server/dialoglist.h"
#include "db/odbc.h"
#include "server/runtime.h"
#include "dialog/runtime/tests/schemadbs.h"
#include "db/tests/odbc_testdb.h"
#include "testsupport/testsupport.h"

namespace moddb {

using schemadbs::kPass;
using schemadbs::kUser;
using schemadbs::Schema;
using schemadbs::SqlitePath;

inline schemadbs::Environment*& Env() {
  static schemadbs::Environment* env = nullptr;
  return env;
}
inline zt::PgCluster* Pg() { return Env()->pg(); }

// Both databases under the data sources named, and the runtime's services.
class Databases : public schemadbs::Environment {
 public:
  Databases(std::string sqliteDsn, std::string pgDsn) : schemadbs::Environment(std::move(sqliteDsn), std::move(pgDsn)) {
    Env() = this;
  }
};

struct ContextFree {
  void operator()(DialogContext* c) const {
    if (c->odbcConnection >= 0) OdbcRelease(c->odbcConnection);
    free(c);
  }
};
using ContextPtr = std::unique_ptr<DialogContext, ContextFree>;

// A context of the dialog list's template with its own connection to dsn
// (check odbcConnection), no call and no fax buffer.
inline ContextPtr NewContext(const char* ruleName, const char* dsn) {
  ContextPtr ctx(static_cast<DialogContext*>(calloc(1, sizeof(DialogContext))));
  DialogContextInit(ctx.get());
  for (auto& e : ctx->connections) e.callHandle = -1;
  ctx->faxBuffer = -1;
  ctx->recognizerHandle = -1;
  snprintf(ctx->ruleName, sizeof ctx->ruleName, "%s", ruleName);
  ctx->odbcConnection = OdbcConnect(dsn, kUser, kPass);
  return ctx;
}

// SQL through the context's own slot; 1 when it succeeded.
inline bool Exec(DialogContext* ctx, const std::string& sql) { return ctx->services.DialogDbExec(ctx, sql.c_str()) == 1; }

// The first column of the first row through the context's slots, "" when none.
inline std::string Value(DialogContext* ctx, const std::string& sql) {
  const int st = ctx->services.DialogDbQuery(ctx, sql.c_str());
  EXPECT_GE(st, 0) << sql;
  std::string v;
  if (st >= 0 && ctx->services.OdbcFetch(st) == 1) {
    const char* text = ctx->services.OdbcGetString(st, "#0");
    v = text ? text : "";
  }
  if (st >= 0) ctx->services.OdbcCloseQuery(st);
  return v;
}

}  // namespace moddb
