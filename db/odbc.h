// odbc.h - the ODBC layer: small integer handles over the ODBC driver manager.
//
// Owns the one ODBC environment of the process, a table of 256 connections
// and a table of 1024 statements. Callers (the dialog runtime on behalf of
// the dialog modules, the web server's page templates, the `sql` tool and
// the GUI) never see an ODBC handle.
//
// Connections: OdbcConnect hands out an index 0..255. Connections to the same
// data source (compared ignoring case) with the same user and password
// (exact) are shared and counted; every OdbcConnect is matched by one
// OdbcRelease, and the last release closes the connection with all of its
// statements.
//
// Statements: OdbcQuery and OdbcExecuteParams hand out a statement handle.
// Its low 10 bits are the record index (0..1023), the bits above the
// record's generation, which changes whenever the record is freed (the
// first handle of a record is its plain index). A record that stood idle for 900 seconds
// may be taken back when the table is full; the handle of its former owner
// then no longer matches and every call with it is refused (0, -1 or null)
// instead of reading another caller's rows. The use of one statement (fetch,
// getters) belongs to the caller that opened it.
//
// Every result column is bound into buffers of the layer, so any column of
// the current row reads as text, integer or floating value whatever its SQL
// type. A column argument is a column number when its value is below the
// column count (pass the number cast to a pointer), "#n" for column n, or a
// column name compared ignoring case. NULL reads as "" and 0. Integers read
// as "%d", floating values as "%f", dates and times as
// "dd.mm.yyyy hh:mm:ss". Pointers returned by the getters stay valid until
// the next fetch or the close of the statement.
//
// Text: the suite's texts are Latin-1, the databases hold UTF-8. SQL text,
// parameters, data source names and credentials go out as UTF-8; results,
// column names and diagnostics come back as Latin-1 (characters beyond
// Latin-1 read as a blank).
//
// Outside text inside SQL: OdbcQuote doubles every "'" of a text that a
// caller puts between single quotes; statements the suite builds itself
// pass outside values as parameters through OdbcExecuteParams.
//
// Configuration: with ZUVA_ROOT=R set, OdbcPrepareEnvironment points the
// driver manager at R/lib/ZUVABOX/odbc/odbcinst.ini and odbc.ini (ODBCSYSINI,
// ODBCINI); without it the system's files apply. It sets process environment
// variables, which no other thread may read meanwhile: a program calls it
// before its first thread starts. The first OdbcInit calls it for programs
// that did not.
//
// Login limit: every connect gives up after the login limit (5 seconds
// unless set), so a database host that does not answer costs its caller
// that long and no more.
//
// Failures are logged ("odbc error %x: <%s>") and reported as 0, -1 or null;
// nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/strings.h"

// What OdbcGetColumns writes for each column, in column order.
struct OdbcColumnInfo {
  char name[256];
  int16_t sqlType;
  uint32_t columnSize;
  int16_t decimalDigits;
  int16_t nullable;
};

// Sets the driver manager's environment variables once (see above).
void OdbcPrepareEnvironment(void);
// Sets up the ODBC environment (ODBC 3). 1 on success; later calls return 1.
int OdbcInit(void);
// The login limit of every later connect, in seconds; below 1 restores the
// default of 5. Returns the limit now in force.
int OdbcSetLoginTimeout(int seconds);
// The time-out of every later statement, in seconds (the driver cancels a
// statement that runs longer, and it fails); below 1 restores the default
// of 10. Returns the limit now in force.
int OdbcSetQueryTimeout(int seconds);
// Opens or shares a connection; user and password may be null (empty).
// Waits for the database at most the login limit. Returns the connection
// index or -1.
int OdbcConnect(const char* dsn, const char* user, const char* password);
// Drops one reference; the last one closes the connection. 1, or 0 for an
// index outside 0..255.
int OdbcRelease(int connection);
// Runs a statement without result rows. 1 or 0.
int OdbcExecute(int connection, const char* sql);
// Runs a query (or "TABLES" for the list of tables). Statement handle or -1.
int OdbcQuery(int connection, const char* sql);
// Runs SQL text with '?' markers, binding params[0..count-1] as texts (a
// null entry binds SQL NULL). Statement handle or -1; close it with
// OdbcCloseQuery whether or not it has result rows.
int OdbcExecuteParams(int connection, const char* sql, const char* const* params, int count);
// Fetches the next row: 1 when a row was fetched.
int OdbcFetch(int statement);
// A column of the current row as text; null for a bad statement or column.
const char* OdbcGetString(int statement, const char* column);
const char* OdbcGetText(int statement, const char* column);
// A column of the current row as number; 0 for a bad statement or column
// or a NULL value. Dates and times read as seconds since 1970 of that local
// time.
int32_t OdbcGetInt(int statement, const char* column);
uint32_t OdbcGetUInt(int statement, const char* column);
double OdbcGetDouble(int statement, const char* column);
// Overwrites the buffered value of a text column of the current row (by
// name only), cut to the column size. 1 or 0 (no such text column).
int OdbcSetColumn(int statement, const char* column, const char* text);
// Column count of the statement; fills info[0..count-1] when not null.
int OdbcGetColumns(int statement, OdbcColumnInfo* info);
// Closes a statement. 1, or 0 for a bad or stale handle.
int OdbcCloseQuery(int statement);
// The connection's last error text ("SSSSS message"), null when the index
// is bad or the connection is not open.
const char* OdbcLastError(int connection);
// Closes every statement and connection and frees the environment.
void OdbcCloseAll(void);
// Fills list (an owning StrList) with the names of the system data sources.
// Returns the number added.
int OdbcListDataSources(StrList* list);

// OdbcQuote lives in common/strings.h, so that dialog modules quote their
// values without linking the driver manager.

// The clock the layer stamps statement use with (seconds since 1970). Tests
// age statements through it; null restores the system clock.
void OdbcSetClock(int64_t (*now)(void));
