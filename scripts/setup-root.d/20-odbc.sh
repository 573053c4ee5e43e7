#!/usr/bin/env bash
# 20-odbc.sh ROOT BINDIR: the ODBC set-up of a data root.
#
# Writes ROOT/lib/ZUVABOX/odbc/odbcinst.ini (the drivers, by full path) and
# odbc.ini with the data source "ZUVABOX" on the SQLite database
# ROOT/lib/ZUVABOX/zuvabox.db. Every program of the suite points the driver
# manager here (ODBCSYSINI, ODBCINI) when ZUVA_ROOT is set. Existing files
# are kept; an existing SQLite "ZUVABOX" source gets the NOW() extension
# (BINDIR/libzuvasqlite.so) all the same. A database without the dialog
# modules' tables gets them from dialog/schema/sqlite.sql.
set -euo pipefail
root=$1
bin=$(realpath -m "$2")
schema=$(cd "$(dirname "$0")/../../dialog/schema" && pwd)/sqlite.sql
dir=$root/lib/ZUVABOX/odbc
drivers=/usr/lib/x86_64-linux-gnu/odbc
mkdir -p "$dir"
chmod 0770 "$dir"

if [[ ! -e $dir/odbcinst.ini ]]; then
  # Threading=2: the driver manager serialises the calls on one connection.
  # Dialog threads share connections, and neither driver keeps its
  # per-connection state safe on its own (one connection runs one statement
  # at a time anyway); different connections still run side by side.
  cat >"$dir/odbcinst.ini.tmp" <<INI
[SQLite3]
Description=SQLite3 ODBC Driver
Driver=$drivers/libsqlite3odbc.so
Setup=$drivers/libsqlite3odbc.so
Threading=2

[PostgreSQL Unicode]
Description=PostgreSQL ODBC driver (Unicode version)
Driver=$drivers/psqlodbcw.so
Threading=2
INI
  mv "$dir/odbcinst.ini.tmp" "$dir/odbcinst.ini"
fi

if [[ ! -e $dir/odbc.ini ]]; then
  # Timeout: how long (ms) a statement waits for a database that another
  # connection is writing, instead of failing at once.
  cat >"$dir/odbc.ini.tmp" <<INI
[ZUVABOX]
Description=ZUVABOX database
Driver=SQLite3
Database=$root/lib/ZUVABOX/zuvabox.db
Timeout=30000
LoadExt=$bin/libzuvasqlite.so
INI
  mv "$dir/odbc.ini.tmp" "$dir/odbc.ini"
elif [[ $(crudini --get "$dir/odbc.ini" ZUVABOX Driver 2>/dev/null) == SQLite3 ]]; then
  crudini --set "$dir/odbc.ini" ZUVABOX LoadExt "$bin/libzuvasqlite.so"
fi

# The schema creates only what is missing, so an existing database keeps
# its rows.
db=$root/lib/ZUVABOX/zuvabox.db
if [[ ! -e $db ]] || ! sqlite3 "$db" "SELECT 1 FROM logfile LIMIT 1; SELECT 1 FROM dunmor LIMIT 1" >/dev/null 2>&1; then
  sqlite3 "$db" <"$schema"
  chmod 0660 "$db"
fi
