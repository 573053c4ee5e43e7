// odbc.cpp - the ODBC layer on the unixODBC driver manager (see odbc.h).
//
// Locking: one table lock guards the environment, the connection records
// and the bookkeeping of the statement records (in use, generation,
// connection). Each statement record also has a use lock that every call on
// that statement holds while it runs; the table is always taken before a
// use lock, and the idle reclaim only tries a use lock, so a statement that
// is busy right now is never taken away. ODBC calls that may wait on the
// database (connect, execute, fetch) run outside the table lock.
//
// Lost connections: a failure that says the link to the database is gone
// (SQLSTATE class 08, an administrator's termination, or the driver's own
// "server closed the connection") marks the connection lost. The record and
// its index stay, so every holder (the server's connection, a rule's, the
// web servers') keeps what it has: the next use of a lost connection, and
// the next OdbcConnect of its source, connect it again in place. The
// statement that met the loss runs once more on the new link. A link is
// owned by a shared Link that the connection record and each statement
// made on it hold, so one thread's reconnect never frees a handle another
// thread is still using.
#include "db/odbc.h"

#include <sql.h>
#include <sqlext.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/csection.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"

namespace {

constexpr int kConnections = 256;
constexpr int kStatements = 1024;
constexpr int kIndexBits = 10;
constexpr int kIndexMask = kStatements - 1;
// Generations wrap below 2^21 so that a handle stays a positive int.
constexpr uint32_t kGenerationLimit = 1u << 21;
constexpr int64_t kIdleReclaimSeconds = 900;
constexpr int kLockWaitMs = 30000;
// The native error on which OdbcExecute tries again (a driver's "busy").
constexpr SQLINTEGER kRetryNativeError = 12345678;
constexpr int kMaxExecutions = 5;
// Values of a column argument below this are column numbers: no object
// lives in the lowest 64 KiB of the address space (vm.mmap_min_addr), so a
// number out of range is refused instead of being read as a name.
constexpr uintptr_t kColumnNumberLimit = 65536;

enum class Kind : uint8_t { Text, Int, Double, Timestamp };

struct Column {
  char name[256] = {};
  SQLSMALLINT sqlType = 0;
  uint32_t columnSize = 0;
  SQLSMALLINT decimalDigits = 0;
  SQLSMALLINT nullable = 0;
  Kind kind = Kind::Text;
  // Text columns: UTF-8 from the driver, Latin-1 after the fetch.
  std::unique_ptr<char[]> text;
  size_t textSize = 0;
  SQL_TIMESTAMP_STRUCT timestamp = {};
  SQLLEN indicator = SQL_NULL_DATA;
  SQLINTEGER intValue = 0;
  double doubleValue = 0;
  // Text form of a non-text value, made on first use.
  std::unique_ptr<char[]> formatted;
  size_t formattedSize = 0;
};
static_assert(sizeof(SQL_TIMESTAMP_STRUCT) == 16);
static_assert(sizeof(SQLINTEGER) == 4);
static_assert(sizeof(SQLLEN) == 8);

// One connection to the database; disconnected and freed with its last
// holder.
struct Link {
  explicit Link(SQLHDBC h) : hdbc(h) {}
  ~Link() {
    SQLDisconnect(hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  SQLHDBC hdbc;
};

struct Connection {
  // The current link's handle, null when the record is free.
  SQLHDBC hdbc = nullptr;
  std::shared_ptr<Link> link;
  // The link is gone; the next use connects again. Set without the table
  // lock by the failing call, cleared under it by the reconnect.
  std::atomic<bool> lost{false};
  // No new attempt before this time after a failed reconnect, so that a
  // database that stays down costs each caller no login wait.
  int64_t retryAfter = 0;
  char dsn[128] = {};
  char user[128] = {};
  char password[128] = {};
  // The last byte is never written, so a reader always finds a terminator.
  char lastError[512] = {};
  int32_t refs = 0;
  // Mirrors hdbc for the error path, which runs without the table lock.
  std::atomic<bool> open{false};
};

struct Statement {
  std::mutex use;
  // Written under the table lock and the use lock; read under either.
  bool inUse = false;
  int connection = -1;
  uint32_t generation = 0;
  // Owned by whoever holds the use lock.
  SQLHSTMT hstmt = nullptr;
  // The link the handle was made on; kept until the handle is freed.
  std::shared_ptr<Link> link;
  // The statement ran as "no data" (a change that matched no row): it has
  // no result to fetch from, and a fetch would be a sequence error.
  bool noData = false;
  int16_t columnCount = 0;
  std::unique_ptr<Column[]> columns;
  std::atomic<int64_t> lastUse{0};
};

struct Layer {
  Layer() { CriticalSectionInit(&table); }
  CriticalSection table;
  SQLHENV env = nullptr;
  std::mutex errors;  // guards the connections' lastError texts
  Connection connections[kConnections];
  Statement statements[kStatements];
};

Layer& G() {
  static Layer* layer = new Layer;  // lives to the process end: threads may still call in
  return *layer;
}

std::atomic<int64_t (*)(void)> g_clock{nullptr};

constexpr int kDefaultLoginTimeout = 5;
std::atomic<int> g_loginTimeout{kDefaultLoginTimeout};
constexpr int kDefaultQueryTimeout = 10;
std::atomic<int> g_queryTimeout{kDefaultQueryTimeout};
constexpr int kReconnectPauseSeconds = 5;

int64_t Now() {
  auto fn = g_clock.load();
  return fn ? fn() : static_cast<int64_t>(TimeNow());
}

// The table lock, entered with the suite's 30-second report: a holder that
// hangs is logged and brings the server's restart.
class TableLock {
 public:
  explicit TableLock(unsigned line) : line_(line) { CSectionEnter(&G().table, kLockWaitMs, "odbc", line_); }
  ~TableLock() { CSectionLeave(&G().table, "odbc", line_); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  unsigned line_;
};
#define ODBC_TABLE_LOCK TableLock tableLock(__LINE__)

// --- text at the database edge -------------------------------------------

std::string Latin1ToUtf8(const char* s) {
  std::string out;
  if (!s) return out;
  out.resize(strlen(s) * 2 + 1);
  out.resize(StrLatin1ToUtf8(out.data(), out.size(), s));
  return out;
}

// In place; returns the new length.
size_t Utf8ToLatin1(char* s) {
  StrUtf8ToLatin1(s);
  return strlen(s);
}

SQLCHAR* Sql(std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); }

// --- diagnostics ------------------------------------------------------------

bool ConnectionValid(int c) { return c >= 0 && c < kConnections; }

// Whether a diagnostic says that the link to the database is gone: class
// 08 (connection exception), PostgreSQL's administrator shutdown and
// termination (57P01 to 57P03), and the texts the PostgreSQL driver gives
// under other states when the server went away.
bool IsConnectionLoss(const char* state, const char* message) {
  if (strncmp(state, "08", 2) == 0 || strncmp(state, "57P0", 4) == 0) return true;
  for (const char* text : {"server closed the connection", "no connection to the server",
                           "terminating connection due to administrator command", "connection to server was lost",
                           "could not send data to server", "could not receive data from server"}) {
    if (strcasestr(message, text)) return true;
  }
  return false;
}

// Logs the first diagnostic record of a failed handle; keeps the text as
// the connection's last error when the failure belongs to an open one.
// Returns the native error; *lost tells whether the link is gone.
SQLINTEGER ReportError(SQLSMALLINT type, SQLHANDLE handle, int connection, const char* what = "error",
                       bool* lost = nullptr) {
  SQLCHAR state[6] = {};
  SQLCHAR message[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (!handle || !SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, message,
                                              sizeof message, &len))) {
    state[0] = 0;
    message[0] = 0;
  }
  Utf8ToLatin1(reinterpret_cast<char*>(message));
  if (lost) *lost = IsConnectionLoss(reinterpret_cast<char*>(state), reinterpret_cast<char*>(message));
  char text[520];
  snprintf(text, sizeof text, "%s %.506s", reinterpret_cast<char*>(state), reinterpret_cast<char*>(message));
  LogWrite("odbc %s %x: <%s>", what, static_cast<unsigned>(native), text);
  if (ConnectionValid(connection)) {
    std::lock_guard<std::mutex> lock(G().errors);
    Connection& c = G().connections[connection];
    if (c.open) StrLCpy(c.lastError, text, sizeof c.lastError - 1);
  }
  return native;
}

// --- statements -------------------------------------------------------------

struct Detached {
  SQLHSTMT hstmt = nullptr;
  std::unique_ptr<Column[]> columns;
  std::shared_ptr<Link> link;  // after the statement handle
};

// Empties a statement record. The caller holds the table lock and the use
// lock; the ODBC handle is freed later, outside the locks.
Detached DetachStatement(Statement& s) {
  Detached d{s.hstmt, std::move(s.columns), std::move(s.link)};
  s.hstmt = nullptr;
  s.columnCount = 0;
  s.inUse = false;
  s.connection = -1;
  // Handles given out for this use go stale; the first use of a record
  // has generation 0, so its handle is the plain index.
  s.generation = (s.generation + 1) % kGenerationLimit;
  return d;
}

void FreeDetached(Detached& d) {
  if (d.hstmt) SQLFreeHandle(SQL_HANDLE_STMT, d.hstmt);
  d.hstmt = nullptr;
  d.columns.reset();
  d.link.reset();
}

int MakeHandle(int index, uint32_t generation) {
  return static_cast<int>((generation << kIndexBits) | static_cast<uint32_t>(index));
}

// A statement handed to one call: the record, held by its use lock.
struct StatementRef {
  Statement* s = nullptr;
  std::unique_lock<std::mutex> lock;
  explicit operator bool() const { return s != nullptr; }
  Statement* operator->() const { return s; }
};

// Resolves a handle; a free record or an older generation is refused.
StatementRef Acquire(int handle) {
  StatementRef ref;
  if (handle < 0) return ref;
  Statement& s = G().statements[handle & kIndexMask];
  std::unique_lock<std::mutex> lock(s.use);
  if (!s.inUse || s.generation != (static_cast<uint32_t>(handle) >> kIndexBits)) return ref;
  s.lastUse = Now();
  ref.s = &s;
  ref.lock = std::move(lock);
  return ref;
}

// Takes a free statement record for a connection, or reclaims one idle for
// more than 900 seconds. Returns the record locked for use, the new handle
// and the connection's ODBC handle.
struct NewStatement {
  StatementRef ref;
  int handle = -1;
  SQLHDBC hdbc = nullptr;
  Detached reclaimed;
};

// Marks the connection lost when its link is still the one the failing
// call used (a reconnect meanwhile has a new one); logged once per loss.
void MarkLost(int connection, SQLHDBC used) {
  if (!ConnectionValid(connection) || !used) return;
  Connection& c = G().connections[connection];
  char dsn[128];
  {
    ODBC_TABLE_LOCK;
    if (c.hdbc != used || c.lost.exchange(true)) return;
    StrLCpy(dsn, c.dsn, sizeof dsn);
  }
  LogWrite("odbc: connection %d to DSN %s lost", connection, dsn);
}

// The statement time-out of every statement: no statement waits on the
// database for good, also not one run under the dialog list's lock.
void SetQueryTimeout(SQLHSTMT hstmt) {
  SQLSetStmtAttr(hstmt, SQL_ATTR_QUERY_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(g_queryTimeout.load())), 0);
}

SQLHDBC NewDbc() {
  SQLHDBC hdbc = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, G().env, &hdbc))) {
    ReportError(SQL_HANDLE_ENV, G().env, -1);
    return nullptr;
  }
  // Without a limit a host that accepts and never answers holds the caller
  // for good. The driver manager hands the attribute to the driver at the
  // connect; the PostgreSQL driver turns it into libpq's connect_timeout.
  SQLSetConnectAttr(hdbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(g_loginTimeout.load())), 0);
  return hdbc;
}

bool ConnectDbc(SQLHDBC hdbc, const char* dsn, const char* user, const char* password) {
  std::string d = Latin1ToUtf8(dsn), u = Latin1ToUtf8(user), p = Latin1ToUtf8(password);
  SQLRETURN rc = SQLConnect(hdbc, Sql(d), SQL_NTS, Sql(u), SQL_NTS, Sql(p), SQL_NTS);
  explicit_bzero(p.data(), p.size());
  const bool connected = SQL_SUCCEEDED(rc);
  if (!connected) ReportError(SQL_HANDLE_DBC, hdbc, -1);
  return connected;
}

// Connects a lost connection again in place; without the table lock. True
// when the connection is not lost (any more).
bool Reconnect(int connection) {
  if (!ConnectionValid(connection)) return false;
  Connection& c = G().connections[connection];
  if (!c.lost.load()) return true;
  char dsn[128], user[128], password[128];
  SQLHDBC hdbc = nullptr;
  {
    ODBC_TABLE_LOCK;
    if (!c.hdbc || !G().env) return false;
    if (!c.lost.load()) return true;
    if (Now() < c.retryAfter) return false;
    // One attempt at a time: the others fail at once meanwhile.
    c.retryAfter = Now() + kReconnectPauseSeconds;
    StrLCpy(dsn, c.dsn, sizeof dsn);
    StrLCpy(user, c.user, sizeof user);
    StrLCpy(password, c.password, sizeof password);
    hdbc = NewDbc();
  }
  const bool connected = hdbc && ConnectDbc(hdbc, dsn, user, password);
  explicit_bzero(password, sizeof password);
  std::shared_ptr<Link> old;
  bool done = false;
  {
    ODBC_TABLE_LOCK;
    if (connected && c.hdbc && strcasecmp(c.dsn, dsn) == 0) {
      old = std::move(c.link);
      c.link = std::make_shared<Link>(hdbc);
      c.hdbc = hdbc;
      c.retryAfter = 0;
      c.lost = false;
      hdbc = nullptr;
      done = true;
    }
  }
  if (hdbc) {
    if (connected) SQLDisconnect(hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  }
  if (done) LogWrite("odbc: connection %d to DSN %s connected again", connection, dsn);
  // The old link goes with its last statement.
  old.reset();
  return done;
}

NewStatement TakeStatement(int connection) {
  NewStatement out;
  ODBC_TABLE_LOCK;
  Layer& g = G();
  if (!ConnectionValid(connection) || !g.connections[connection].hdbc) return out;
  int64_t now = Now();
  Statement* found = nullptr;
  std::unique_lock<std::mutex> use;
  for (auto& s : g.statements) {
    if (!s.inUse) {
      use = std::unique_lock<std::mutex>(s.use);
      found = &s;
      break;
    }
  }
  if (!found) {
    for (auto& s : g.statements) {
      if (now - s.lastUse.load() <= kIdleReclaimSeconds) continue;
      std::unique_lock<std::mutex> busy(s.use, std::try_to_lock);
      if (!busy.owns_lock()) continue;  // running a call right now
      LogWrite("odbc: statement %d idle for %lld seconds, reclaimed", static_cast<int>(&s - g.statements),
               static_cast<long long>(now - s.lastUse.load()));
      out.reclaimed = DetachStatement(s);
      use = std::move(busy);
      found = &s;
      break;
    }
  }
  if (!found) {
    LogWrite("odbc error: no free statement");
    return out;
  }
  found->inUse = true;
  found->connection = connection;
  found->lastUse = now;
  out.handle = MakeHandle(static_cast<int>(found - g.statements), found->generation);
  out.hdbc = g.connections[connection].hdbc;
  found->link = g.connections[connection].link;
  out.ref.s = found;
  out.ref.lock = std::move(use);
  return out;
}

// Gives a statement record back after a failed start.
void DropStatement(StatementRef& ref) {
  Statement* s = ref.s;
  uint32_t generation = s->generation;
  // The table lock comes before a use lock: let go of the use lock first.
  // Meanwhile the record can only be emptied by the release of its
  // connection, and then it may already belong to the next caller.
  Detached d{s->hstmt, std::move(s->columns), std::move(s->link)};
  s->hstmt = nullptr;
  s->columnCount = 0;
  ref.lock.unlock();
  ref.s = nullptr;
  {
    ODBC_TABLE_LOCK;
    std::lock_guard<std::mutex> use(s->use);
    if (s->inUse && s->generation == generation) DetachStatement(*s);
  }
  FreeDetached(d);
}

uint32_t CapColumnSize(SQLULEN size) {
  // Long columns report huge sizes; their buffer is capped.
  return size > 63336 ? 65536 : static_cast<uint32_t>(size);
}

// Describes and binds every result column of an executed statement.
bool BindColumns(Statement& s, int connection) {
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(s.hstmt, &count))) {
    ReportError(SQL_HANDLE_STMT, s.hstmt, connection);
    return false;
  }
  if (count < 0) count = 0;
  s.columnCount = count;
  s.columns = count ? std::make_unique<Column[]>(static_cast<size_t>(count)) : nullptr;
  for (SQLSMALLINT i = 0; i < count; ++i) {
    Column& c = s.columns[i];
    SQLCHAR name[1024] = {};
    SQLSMALLINT nameLen = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeCol(s.hstmt, static_cast<SQLUSMALLINT>(i + 1), name, sizeof name, &nameLen,
                                      &c.sqlType, &size, &c.decimalDigits, &c.nullable))) {
      ReportError(SQL_HANDLE_STMT, s.hstmt, connection);
      return false;
    }
    Utf8ToLatin1(reinterpret_cast<char*>(name));
    StrLCpy(c.name, reinterpret_cast<char*>(name), sizeof c.name);
    c.columnSize = CapColumnSize(size);
    SQLRETURN rc;
    switch (c.sqlType) {
      case SQL_INTEGER:
      case SQL_SMALLINT:
        c.kind = Kind::Int;
        rc = SQLBindCol(s.hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_SLONG, &c.intValue, 0, &c.indicator);
        break;
      case SQL_FLOAT:
      case SQL_REAL:
      case SQL_DOUBLE:
        c.kind = Kind::Double;
        rc = SQLBindCol(s.hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_DOUBLE, &c.doubleValue, 0, &c.indicator);
        break;
      case SQL_DATETIME:
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME:
      case SQL_TYPE_TIMESTAMP:
        c.kind = Kind::Timestamp;
        rc = SQLBindCol(s.hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_TYPE_TIMESTAMP, &c.timestamp,
                        sizeof c.timestamp, &c.indicator);
        break;
      default:
        // Room for the UTF-8 form: up to four bytes per character.
        c.kind = Kind::Text;
        c.textSize = static_cast<size_t>(c.columnSize) * 4 + 1;
        // Left uninitialised: pages of a long column that no value reaches
        // are never touched.
        c.text = std::make_unique_for_overwrite<char[]>(c.textSize);
        c.text[0] = 0;
        rc = SQLBindCol(s.hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, c.text.get(),
                        static_cast<SQLLEN>(c.textSize), &c.indicator);
        break;
    }
    if (!SQL_SUCCEEDED(rc)) {
      ReportError(SQL_HANDLE_STMT, s.hstmt, connection);
      return false;
    }
  }
  return true;
}

// Takes a statement record, runs a table list, plain SQL or SQL with
// parameters on it and binds its result columns. Returns the handle or -1.
int RunOnce(int connection, const char* sql, bool tables, const char* const* params, int count, bool* lost,
            SQLHDBC* used) {
  NewStatement ns = TakeStatement(connection);
  FreeDetached(ns.reclaimed);
  if (!ns.ref) return -1;
  Statement& s = *ns.ref.s;
  *used = ns.hdbc;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, ns.hdbc, &s.hstmt))) {
    ReportError(SQL_HANDLE_DBC, ns.hdbc, connection, "error", lost);
    s.hstmt = nullptr;
    DropStatement(ns.ref);
    return -1;
  }
  SetQueryTimeout(s.hstmt);
  SQLRETURN rc;
  if (tables) {
    std::string pattern = "%";
    rc = SQLTables(s.hstmt, nullptr, 0, nullptr, 0, Sql(pattern), SQL_NTS, nullptr, 0);
  } else {
    std::string text = Latin1ToUtf8(sql);
    std::vector<std::string> values(static_cast<size_t>(count));
    std::vector<SQLLEN> indicators(static_cast<size_t>(count));
    rc = SQL_SUCCESS;
    for (int i = 0; i < count && SQL_SUCCEEDED(rc); ++i) {
      bool isNull = params[i] == nullptr;
      values[i] = Latin1ToUtf8(params[i]);
      indicators[i] = isNull ? SQL_NULL_DATA : static_cast<SQLLEN>(values[i].size());
      SQLULEN size = values[i].empty() ? 1 : values[i].size();
      rc = SQLBindParameter(s.hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, size,
                            0, Sql(values[i]), static_cast<SQLLEN>(values[i].size() + 1), &indicators[i]);
    }
    if (SQL_SUCCEEDED(rc)) rc = SQLExecDirect(s.hstmt, Sql(text), SQL_NTS);
    // The parameter buffers end here: unbind them before they go.
    if (count > 0) SQLFreeStmt(s.hstmt, SQL_RESET_PARAMS);
  }
  if (rc == SQL_SUCCESS_WITH_INFO) ReportError(SQL_HANDLE_STMT, s.hstmt, -1, "warning");
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    ReportError(SQL_HANDLE_STMT, s.hstmt, connection, "error", lost);
    DropStatement(ns.ref);
    return -1;
  }
  s.noData = rc == SQL_NO_DATA;
  if (s.noData) {
    s.columnCount = 0;
    s.columns = nullptr;
  } else if (!BindColumns(s, connection)) {
    DropStatement(ns.ref);
    return -1;
  }
  return ns.handle;
}

// A statement on a lost connection first connects it again; one that meets
// the loss runs once more on the new link (the link was gone before the
// statement could take effect, as far as the driver can tell).
int RunStatement(int connection, const char* sql, bool tables, const char* const* params, int count) {
  Reconnect(connection);
  bool lost = false;
  SQLHDBC used = nullptr;
  int handle = RunOnce(connection, sql, tables, params, count, &lost, &used);
  if (handle >= 0 || !lost) return handle;
  MarkLost(connection, used);
  if (!Reconnect(connection)) return -1;
  lost = false;
  return RunOnce(connection, sql, tables, params, count, &lost, &used);
}

// Resolves a column argument (see odbc.h); -1 when there is no such column.
int ResolveColumn(const Statement& s, const char* column, bool namesOnly = false) {
  uintptr_t v = reinterpret_cast<uintptr_t>(column);
  if (v < kColumnNumberLimit) {
    if (namesOnly) return -1;
    return v < static_cast<uintptr_t>(s.columnCount) ? static_cast<int>(v) : -1;
  }
  if (!namesOnly && column[0] == '#') {
    const char* digits = column + 1;
    int n = 0;
    auto [end, ec] = std::from_chars(digits, digits + strlen(digits), n);
    if (ec != std::errc() || *end != 0 || end == digits || n < 0 || n >= s.columnCount) return -1;
    return n;
  }
  for (int i = 0; i < s.columnCount; ++i) {
    if (strcasecmp(s.columns[i].name, column) == 0) return i;
  }
  return -1;
}

Column* FindColumn(Statement& s, const char* column) {
  int i = ResolveColumn(s, column);
  return i < 0 ? nullptr : &s.columns[i];
}

bool IsNull(const Column& c) { return c.indicator == SQL_NULL_DATA; }

char* Formatted(Column& c, size_t size) {
  if (!c.formatted || c.formattedSize < size) {
    c.formatted = std::make_unique<char[]>(size);
    c.formattedSize = size;
  }
  return c.formatted.get();
}

// Seconds since 1970 of a date and time read as local time.
int64_t TimestampSeconds(const SQL_TIMESTAMP_STRUCT& t) {
  struct tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

template <typename T>
T Clamp(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

template <typename T>
T ClampInt(long long v) {
  if (v < static_cast<long long>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v > static_cast<long long>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

const char* GetText(int statement, const char* column) {
  StatementRef ref = Acquire(statement);
  if (!ref) return nullptr;
  Column* c = FindColumn(*ref.s, column);
  if (!c) return nullptr;
  if (IsNull(*c)) return "";
  switch (c->kind) {
    case Kind::Text:
      return c->text.get();
    case Kind::Int: {
      char* out = Formatted(*c, 16);
      snprintf(out, 16, "%d", static_cast<int>(c->intValue));
      return out;
    }
    case Kind::Double: {
      // "%f" without the locale's decimal comma; room for the widest value
      constexpr size_t kSize = 512;
      char* out = Formatted(*c, kSize);
      auto [end, ec] = std::to_chars(out, out + kSize - 1, c->doubleValue, std::chars_format::fixed, 6);
      *(ec == std::errc() ? end : out) = 0;
      return out;
    }
    case Kind::Timestamp: {
      char* out = Formatted(*c, 128);
      const SQL_TIMESTAMP_STRUCT& t = c->timestamp;
      snprintf(out, 128, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour, t.minute, t.second);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// --- interface ----------------------------------------------------------------

void OdbcPrepareEnvironment(void) {
  static std::once_flag iniOnce;
  std::call_once(iniOnce, [] {
    // The driver manager reads its files from the suite's data root: make
    // run and every test bring their own drivers and data sources.
    const char* root = getenv("ZUVA_ROOT");
    char common[ZUVA_MAX_PATH];
    if (root && *root && SysCommonAppDataFolder(common, sizeof common)) {
      std::string dir = std::string(common) + "odbc";
      setenv("ODBCSYSINI", dir.c_str(), 1);
      setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    }
  });
}

int OdbcSetQueryTimeout(int seconds) {
  int limit = seconds >= 1 ? seconds : kDefaultQueryTimeout;
  g_queryTimeout = limit;
  return limit;
}

int OdbcSetLoginTimeout(int seconds) {
  int limit = seconds >= 1 ? seconds : kDefaultLoginTimeout;
  g_loginTimeout = limit;
  return limit;
}

int OdbcInit(void) {
  OdbcPrepareEnvironment();
  ODBC_TABLE_LOCK;
  Layer& g = G();
  if (g.env) return 1;
  SQLHENV env = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    LogWrite("odbc error: can't allocate the environment");
    return 0;
  }
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    ReportError(SQL_HANDLE_ENV, env, -1);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
  }
  g.env = env;
  return 1;
}

namespace {

int FindShared(const char* dsn, const char* user, const char* password) {
  for (int i = 0; i < kConnections; ++i) {
    const Connection& c = G().connections[i];
    if (c.hdbc && strcasecmp(c.dsn, dsn) == 0 && strcmp(c.user, user) == 0 && strcmp(c.password, password) == 0) {
      return i;
    }
  }
  return -1;
}

}  // namespace

int OdbcConnect(const char* dsn, const char* user, const char* password) {
  if (!dsn || !*dsn) return -1;
  if (!user) user = "";
  if (!password) password = "";
  Layer& g = G();
  int index = -1;
  SQLHDBC hdbc = nullptr;
  int shared = -1;
  {
    ODBC_TABLE_LOCK;
    if (!g.env) return -1;
    shared = FindShared(dsn, user, password);
    if (shared >= 0) ++g.connections[shared].refs;
    for (int i = 0; shared < 0 && i < kConnections && index < 0; ++i) {
      if (!g.connections[i].hdbc && g.connections[i].refs == 0) index = i;
    }
    if (shared < 0 && index < 0) {
      LogWrite("odbc error: no free connection for DSN %s", dsn);
      return -1;
    }
    if (shared < 0) {
      hdbc = NewDbc();
      if (!hdbc) return -1;
      // Reserved while the connection is made, outside the lock.
      g.connections[index].refs = -1;
    }
  }
  if (shared >= 0) {
    // A shared connection that was lost is made again for its new holder.
    Reconnect(shared);
    return shared;
  }
  bool connected = ConnectDbc(hdbc, dsn, user, password);
  int result = -1;
  {
    ODBC_TABLE_LOCK;
    Connection& c = g.connections[index];
    c.refs = 0;
    if (connected) {
      // Another caller with the same data source may have connected
      // meanwhile: share that connection and drop this one.
      int other = FindShared(dsn, user, password);
      if (other >= 0) {
        ++g.connections[other].refs;
        result = other;
      } else {
        c.link = std::make_shared<Link>(hdbc);
        c.hdbc = hdbc;
        c.lost = false;
        c.retryAfter = 0;
        StrLCpy(c.dsn, dsn, sizeof c.dsn);
        StrLCpy(c.user, user, sizeof c.user);
        StrLCpy(c.password, password, sizeof c.password);
        {
          std::lock_guard<std::mutex> errors(g.errors);
          c.lastError[0] = 0;
          c.open = true;
        }
        c.refs = 1;
        result = index;
        hdbc = nullptr;
      }
    }
  }
  if (hdbc) {
    if (connected) SQLDisconnect(hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  }
  return result;
}

int OdbcRelease(int connection) {
  if (connection < 0 || connection >= kConnections) return 0;
  Layer& g = G();
  std::vector<Detached> statements;
  std::shared_ptr<Link> link;
  {
    ODBC_TABLE_LOCK;
    Connection& c = g.connections[connection];
    if (!c.hdbc) return 1;
    if (--c.refs > 0) return 1;
    for (auto& s : g.statements) {
      if (!s.inUse || s.connection != connection) continue;
      std::lock_guard<std::mutex> use(s.use);
      statements.push_back(DetachStatement(s));
    }
    link = std::move(c.link);
    c.hdbc = nullptr;
    c.open = false;
    c.lost = false;
    c.refs = 0;
    c.dsn[0] = c.user[0] = 0;
    explicit_bzero(c.password, sizeof c.password);
  }
  for (auto& d : statements) FreeDetached(d);
  // Disconnects unless a call that still runs holds the link.
  link.reset();
  return 1;
}

namespace {

// One execution (with the driver's busy retries) on the connection's
// current link; *lost tells whether it failed because the link is gone.
int ExecuteOnce(int connection, const std::string& text, bool* lost, SQLHDBC* used) {
  std::shared_ptr<Link> link;
  {
    ODBC_TABLE_LOCK;
    if (!ConnectionValid(connection) || !G().connections[connection].hdbc) return 0;
    link = G().connections[connection].link;
  }
  *used = link->hdbc;
  SQLHSTMT hstmt = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, link->hdbc, &hstmt))) {
    ReportError(SQL_HANDLE_DBC, link->hdbc, connection, "error", lost);
    return 0;
  }
  SetQueryTimeout(hstmt);
  std::string sql = text;
  bool ok = false;
  for (int run = 1; run <= kMaxExecutions; ++run) {
    SQLRETURN rc = SQLExecDirect(hstmt, Sql(sql), SQL_NTS);
    // SQL_NO_DATA: an UPDATE or DELETE that matched no row, which is no failure.
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) {
      ok = true;
      break;
    }
    SQLINTEGER native = ReportError(SQL_HANDLE_STMT, hstmt, connection, "error", lost);
    if (native != kRetryNativeError || run == kMaxExecutions) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  SQLFreeHandle(SQL_HANDLE_STMT, hstmt);
  return ok ? 1 : 0;
}

}  // namespace

int OdbcExecute(int connection, const char* sql) {
  if (!sql) return 0;
  Reconnect(connection);
  const std::string text = Latin1ToUtf8(sql);
  bool lost = false;
  SQLHDBC used = nullptr;
  if (ExecuteOnce(connection, text, &lost, &used)) return 1;
  if (!lost) return 0;
  MarkLost(connection, used);
  if (!Reconnect(connection)) return 0;
  lost = false;
  return ExecuteOnce(connection, text, &lost, &used);
}

int OdbcQuery(int connection, const char* sql) {
  if (!sql) return -1;
  return RunStatement(connection, sql, strcasecmp(sql, "TABLES") == 0, nullptr, 0);
}

int OdbcExecuteParams(int connection, const char* sql, const char* const* params, int count) {
  if (!sql || count < 0 || (count > 0 && !params)) return -1;
  return RunStatement(connection, sql, false, params, count);
}

int OdbcFetch(int statement) {
  StatementRef ref = Acquire(statement);
  if (!ref) return 0;
  Statement& s = *ref.s;
  if (s.noData) return 0;
  SQLRETURN rc = SQLFetch(s.hstmt);
  if (rc == SQL_NO_DATA) return 0;
  if (!SQL_SUCCEEDED(rc)) {
    bool lost = false;
    ReportError(SQL_HANDLE_STMT, s.hstmt, s.connection, "error", &lost);
    if (lost && s.link) {
      const int connection = s.connection;
      const SQLHDBC used = s.link->hdbc;
      ref.lock.unlock();  // the table lock comes before a use lock
      MarkLost(connection, used);
    }
    return 0;
  }
  // Success with information is still a row: a value longer than its buffer
  // arrives cut, and the rows after it must not be lost.
  if (rc == SQL_SUCCESS_WITH_INFO) ReportError(SQL_HANDLE_STMT, s.hstmt, -1, "warning");
  for (int i = 0; i < s.columnCount; ++i) {
    Column& c = s.columns[i];
    if (c.kind != Kind::Text) continue;
    if (IsNull(c)) {
      c.text[0] = 0;
      continue;
    }
    c.text[c.textSize - 1] = 0;
    if (c.indicator == SQL_NO_TOTAL || c.indicator >= static_cast<SQLLEN>(c.textSize)) {
      LogWrite("odbc warning: column %s truncated to %zu bytes", c.name, c.textSize - 1);
    }
    c.indicator = static_cast<SQLLEN>(Utf8ToLatin1(c.text.get()));
  }
  return 1;
}

const char* OdbcGetString(int statement, const char* column) { return GetText(statement, column); }

const char* OdbcGetText(int statement, const char* column) { return GetText(statement, column); }

int32_t OdbcGetInt(int statement, const char* column) {
  StatementRef ref = Acquire(statement);
  if (!ref) return 0;
  Column* c = FindColumn(*ref.s, column);
  if (!c || IsNull(*c)) return 0;
  switch (c->kind) {
    case Kind::Int: return c->intValue;
    case Kind::Double: return Clamp<int32_t>(c->doubleValue);
    case Kind::Timestamp: return ClampInt<int32_t>(TimestampSeconds(c->timestamp));
    case Kind::Text: return ClampInt<int32_t>(strtoll(c->text.get(), nullptr, 10));
  }
  return 0;
}

uint32_t OdbcGetUInt(int statement, const char* column) {
  StatementRef ref = Acquire(statement);
  if (!ref) return 0;
  Column* c = FindColumn(*ref.s, column);
  if (!c || IsNull(*c)) return 0;
  switch (c->kind) {
    case Kind::Int: return static_cast<uint32_t>(c->intValue);
    case Kind::Double: return Clamp<uint32_t>(c->doubleValue);
    case Kind::Timestamp: return static_cast<uint32_t>(TimestampSeconds(c->timestamp));
    case Kind::Text: {
      // like a 32-bit strtoul: "-1" wraps, a value beyond the range saturates
      const char* p = c->text.get();
      errno = 0;
      unsigned long long v = strtoull(p, nullptr, 10);
      if (errno == ERANGE) return UINT32_MAX;
      const char* q = p;
      while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
      if (*q == '-') {
        unsigned long long mag = strtoull(q + 1, nullptr, 10);
        return mag > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(-static_cast<uint32_t>(mag));
      }
      return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    }
  }
  return 0;
}

double OdbcGetDouble(int statement, const char* column) {
  StatementRef ref = Acquire(statement);
  if (!ref) return 0;
  Column* c = FindColumn(*ref.s, column);
  if (!c || IsNull(*c)) return 0;
  switch (c->kind) {
    case Kind::Int: return c->intValue;
    case Kind::Double: return c->doubleValue;
    case Kind::Timestamp: return static_cast<double>(TimestampSeconds(c->timestamp));
    case Kind::Text: return strtod_l(c->text.get(), nullptr, CLocale());
  }
  return 0;
}

int OdbcSetColumn(int statement, const char* column, const char* text) {
  if (!text) return 0;
  StatementRef ref = Acquire(statement);
  if (!ref) return 0;
  int i = ResolveColumn(*ref.s, column, true);
  if (i < 0) return 0;
  Column& c = ref->columns[i];
  // Only text columns have a text buffer to overwrite.
  if (c.kind != Kind::Text) return 0;
  size_t n = strlen(text);
  if (n > c.columnSize) n = c.columnSize;
  memcpy(c.text.get(), text, n);
  c.text[n] = 0;
  c.indicator = static_cast<SQLLEN>(n);
  return 1;
}

int OdbcGetColumns(int statement, OdbcColumnInfo* info) {
  StatementRef ref = Acquire(statement);
  if (!ref) return 0;
  if (info) {
    for (int i = 0; i < ref->columnCount; ++i) {
      const Column& c = ref->columns[i];
      StrLCpy(info[i].name, c.name, sizeof info[i].name);
      info[i].sqlType = c.sqlType;
      info[i].columnSize = c.columnSize;
      info[i].decimalDigits = c.decimalDigits;
      info[i].nullable = c.nullable;
    }
  }
  return ref->columnCount;
}

int OdbcCloseQuery(int statement) {
  if (statement < 0) return 0;
  Detached d;
  {
    ODBC_TABLE_LOCK;
      Statement& s = G().statements[statement & kIndexMask];
    std::lock_guard<std::mutex> use(s.use);
    if (!s.inUse || s.generation != (static_cast<uint32_t>(statement) >> kIndexBits)) return 0;
    d = DetachStatement(s);
  }
  FreeDetached(d);
  return 1;
}

const char* OdbcLastError(int connection) {
  if (!ConnectionValid(connection)) return nullptr;
  ODBC_TABLE_LOCK;
  Connection& c = G().connections[connection];
  return c.hdbc ? c.lastError : nullptr;
}

void OdbcCloseAll(void) {
  Layer& g = G();
  std::vector<Detached> statements;
  std::vector<std::shared_ptr<Link>> links;
  SQLHENV env = nullptr;
  {
    ODBC_TABLE_LOCK;
    for (auto& s : g.statements) {
      if (!s.inUse) continue;
      std::lock_guard<std::mutex> use(s.use);
      statements.push_back(DetachStatement(s));
    }
    for (auto& c : g.connections) {
      if (!c.hdbc) continue;
      links.push_back(std::move(c.link));
      c.hdbc = nullptr;
      c.lost = false;
      c.open = false;
      c.refs = 0;
      c.dsn[0] = c.user[0] = 0;
      explicit_bzero(c.password, sizeof c.password);
    }
    env = g.env;
    g.env = nullptr;
  }
  for (auto& d : statements) FreeDetached(d);
  links.clear();
  if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
}

int OdbcListDataSources(StrList* list) {
  if (!list) return 0;
  int added = 0;
  ODBC_TABLE_LOCK;
  SQLHENV env = G().env;
  if (!env) return 0;
  SQLCHAR name[512];
  SQLCHAR description[1024];
  SQLSMALLINT nameLen = 0, descriptionLen = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST_SYSTEM;
  for (;;) {
    SQLRETURN rc = SQLDataSources(env, direction, name, sizeof name, &nameLen, description, sizeof description,
                                  &descriptionLen);
    if (!SQL_SUCCEEDED(rc)) break;
    direction = SQL_FETCH_NEXT;
    Utf8ToLatin1(reinterpret_cast<char*>(name));
    added += StrListAdd(list, reinterpret_cast<char*>(name));
  }
  return added;
}

void OdbcSetClock(int64_t (*now)(void)) { g_clock = now; }
