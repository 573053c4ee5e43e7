// sql - runs SQL commands against an ODBC data source through the server's
// ODBC layer and prints result rows one line each, every column typed:
//   sql <dsn name> <command>
//   sql <dsn name> @<commandfile>
// Exit codes: 0 all commands succeeded, 1 no ODBC environment, 2 the data
// source or the command file cannot be opened, 3 a command failed.
// Every line goes to standard output once and into the tool's log (whose
// copy for a terminal is off); the driver's reason for a failed command
// goes to standard error, so that a script sees why it got 3.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "db/odbc.h"

namespace {

// One output line: into the tool's log and, bare, onto standard output.
void Out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* line = nullptr;
  int n = vasprintf(&line, format, args);
  va_end(args);
  if (n < 0) return;
  LogWrite("%s", line);
  puts(line);
  fflush(stdout);
  free(line);
}

std::string Column(int statement, const OdbcColumnInfo& info, int index) {
  char key[16];
  snprintf(key, sizeof key, "#%d", index);
  char buffer[64];
  switch (info.sqlType) {
    case 4:
    case 5:
      snprintf(buffer, sizeof buffer, "%d", OdbcGetInt(statement, key));
      return "INT:" + std::string(info.name) + ":" + buffer;
    case 6:
    case 7:
    case 8:
      snprintf(buffer, sizeof buffer, "%f", OdbcGetDouble(statement, key));
      return "DOUBLE:" + std::string(info.name) + ":" + buffer;
    case 9:
    case 91:
    case 92:
    case 93:
      snprintf(buffer, sizeof buffer, "%u", OdbcGetUInt(statement, key));
      return "TIME:" + std::string(info.name) + ":" + buffer;
    default: {
      const char* text = OdbcGetString(statement, key);
      return "STRING:" + std::string(info.name) + ":\"" + (text ? text : "") + "\"";
    }
  }
}

// The driver's reason for the failed command, on standard error.
void Reason(int connection) {
  const char* reason = OdbcLastError(connection);
  fflush(stdout);
  fprintf(stderr, "error: %s\n", reason && *reason ? reason : "command failed");
  fflush(stderr);
}

// Runs one command; true on success.
bool ToolSqlExecute(int connection, const char* command) {
  Out("%s", command);
  if (strncasecmp(command, "select", 6) != 0) {
    if (OdbcExecute(connection, command)) return true;
    Reason(connection);
    return false;
  }
  int statement = OdbcQuery(connection, command);
  if (statement < 0) {
    Reason(connection);
    return false;
  }
  std::vector<OdbcColumnInfo> columns;
  int rows = 0;
  while (OdbcFetch(statement)) {
    if (columns.empty()) {
      int count = OdbcGetColumns(statement, nullptr);
      columns.resize(count > 0 ? count : 0);
      if (count > 0) OdbcGetColumns(statement, columns.data());
    }
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) line += ',';
      line += Column(statement, columns[i], static_cast<int>(i));
    }
    Out("%s", line.c_str());
    ++rows;
  }
  if (rows == 0) Out("0 results");
  OdbcCloseQuery(statement);
  return true;
}

int ToolSqlMain(int argc, char** argv) {
  if (argc < 3) {
    fputs("syntax:\n  sql <dsn name> <command>\n  sql <dsn name> @<commandfile>\n", stdout);
    return 0;
  }
  LogSetFlags(LOG_FLAG_NO_ECHO);
  if (!OdbcInit()) return 1;
  const char* dsn = argv[1];
  Out("DSN=<%s>", dsn);
  int connection = OdbcConnect(dsn, nullptr, nullptr);
  if (connection < 0) {
    Out("error: can't open dsn <%s>", dsn);
    OdbcCloseAll();
    return 2;
  }
  int rc = 0;
  const char* command = argv[2];
  if (command[0] == '@') {
    FILE* file = fopen(command + 1, "r");
    if (!file) {
      Out("error: can't open file <%s>", command + 1);
      rc = 2;
    } else {
      char line[8192];
      while (fgets(line, sizeof line, file)) {
        size_t n = strlen(line);
        while (n && strchr(" \t\r\n", line[n - 1])) line[--n] = '\0';
        if (!n || line[0] == '#' || line[0] == ';') continue;
        if (!ToolSqlExecute(connection, line)) rc = 3;
      }
      fclose(file);
    }
  } else if (!ToolSqlExecute(connection, command)) {
    rc = 3;
  }
  OdbcRelease(connection);
  OdbcCloseAll();
  return rc;
}

}  // namespace

int main(int argc, char** argv) { return ToolSqlMain(argc, argv); }
