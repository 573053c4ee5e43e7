#!/usr/bin/env bash
# web_template_bench.sh [BINDIR]: a 100-row page from the same SQLite file,
# once as a page template (rendered by our engine over unixODBC) and once
# as a PHP script (php-cgi with PDO SQLite, run by our CGI runner), both
# served by our web server (web_serve) and driven by wrk with keep-alive.
# Prints requests per second, p99 latency and the ratio template / PHP.
# Not a test; run by hand on an idle machine:
#   bench/web_template_bench.sh build/run/bin
set -euo pipefail
bin=$(realpath "${1:-build/run/bin}")
server_cores=${SERVER_CORES:-0,1}
client_cores=${CLIENT_CORES:-2,3}
duration=${DURATION:-15s}
work=$(mktemp -d)
trap 'kill $ours 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
ours=0
odbc=$work/root/lib/ZUVABOX/odbc
mkdir -p "$work/www" "$work/root/lib/ZUVABOX/log" "$odbc"
db=$work/pages.db
{
  echo "CREATE TABLE t (id INTEGER, name TEXT);"
  for i in $(seq 100); do echo "INSERT INTO t VALUES ($i, 'row number $i');"; done
} | sqlite3 "$db"
printf '[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\nThreading=2\n' \
  >"$odbc/odbcinst.ini"
printf '[benchlite]\nDriver=SQLite3\nDatabase=%s\n' "$db" >"$odbc/odbc.ini"

cat >"$work/www/rows.dbhtml" <<'PAGE'
<html><body><table><SELECT id, name FROM t ORDER BY id><tr><td>$id$</td><td>$name$</td></tr></SELECT></table></body></html>
PAGE
cat >"$work/www/rows.php" <<PAGE
<html><body><table><?php
\$db = new PDO('sqlite:$db');
foreach (\$db->query('SELECT id, name FROM t ORDER BY id') as \$r) {
  echo '<tr><td>', htmlspecialchars(\$r['id']), '</td><td>', htmlspecialchars(\$r['name']), '</td></tr>';
}
?></table></body></html>
PAGE

port=$((20000 + RANDOM % 10000))
printf '%s\r\n' '[http]' 'online=yes' 'version=3' 'php-cgi=/usr/bin/php-cgi' \
  '[odbc]' 'dsn=benchlite' '[http00]' "docroot=$work/www/" "port=$port" >"$work/zuva.zbp"
export ZUVA_ROOT=$work/root
taskset -c "$server_cores" "$bin/web_serve" "$work/zuva.zbp" >"$work/ours.out" &
ours=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/rows.dbhtml" && break
  sleep 0.2
done
# the same rows in both pages
a=$(curl -s "http://127.0.0.1:$port/rows.dbhtml" | grep -o '<tr>' | wc -l)
b=$(curl -s "http://127.0.0.1:$port/rows.php" | grep -o '<tr>' | wc -l)
if [[ $a != 100 || $b != 100 ]]; then
  echo "web_template_bench: rows: template $a, PHP $b (want 100)" >&2
  exit 1
fi

# shellcheck source=bench/wrk_measure.sh
source "$(dirname "$0")/wrk_measure.sh"

read -r t tp <<<"$(measure 16 "http://127.0.0.1:$port/rows.dbhtml")"
read -r p pp <<<"$(measure 16 "http://127.0.0.1:$port/rows.php")"
ratio=$(awk -v a="$t" -v b="$p" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
printf '%-14s %12s %10s\n' page rps p99
printf '%-14s %12s %9sms\n' template "$t" "$tp" php "$p" "$pp"
printf 'ratio template / php: %s\n' "$ratio"
