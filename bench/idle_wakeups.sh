#!/usr/bin/env bash
# idle_wakeups.sh [BINDIR] [SECONDS]: the wake-ups of an idle server. Sets
# up a data root as `make run` does (its ports moved to free ones), starts
# the server over capisim as scripts/start-server does, lets it settle, then
# counts the voluntary context switches of every thread of the server
# (/proc/PID/task/*/status) over SECONDS (default 60; a shorter run for a
# quick look). Prints per thread the switches and the rate, and the total
# per second. Not a test; run by hand:
#   bench/idle_wakeups.sh build/run/bin 60
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-build/run/bin}")
seconds=${2:-60}
settle=${SETTLE:-10}
work=$(mktemp -d)
sim=0 server=0
trap 'kill $server $sim 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
"$here/../scripts/setup-root" "$work/root" "$bin" >"$work/setup.out" 2>&1
profile=$work/root/lib/ZUVABOX/zuva.zbp
base=$((20000 + RANDOM % 20000))
capi=$base
sed -i -e "s/^port=8080\r/port=$((base + 1))\r/" -e "s/^port=2525\r/port=$((base + 2))\r/" \
  -e "s/^sslport=4465\r/sslport=$((base + 3))\r/" -e "s/ 2662\r/ $capi\r/" "$profile"
# DMTP and DMTP/2.0 on free ports too: a port in use by another server on
# the machine would keep the dialogs from starting, and the retry's wait
# would be counted as the idle server's
printf '%s\r\n' '[dmtp]' "port=$((base + 4))" "sslport=$((base + 5))" \
  '[dmtp2]' "port=$((base + 6))" "sslport=$((base + 7))" >>"$profile"
export ZUVA_ROOT=$work/root
log=$work/root/lib/ZUVABOX/log
"$bin/capisim" --port "$capi" --confirm line --controller b1=0x13,b2=0x13,b3=0x31 >"$log/capisim.out" 2>&1 &
sim=$!
"$bin/zuva" +r >"$work/server.out" 2>&1 &
server=$!
for _ in $(seq 600); do
  grep -q -- "-- ZUVA server started" "$log/zuva.log" 2>/dev/null && break
  sleep 0.1
done
grep -q -- "-- ZUVA server started" "$log/zuva.log" || { echo "server not started" >&2; cat "$work/server.out" >&2; exit 1; }
sleep "$settle"
grep -q "can't start dialogs" "$log/zuva.log" && { echo "the dialogs did not start (see $log/zuva.log)" >&2; exit 1; }

# tid name voluntary_ctxt_switches, one line per thread
sample() {
  for t in /proc/$server/task/*; do
    [[ -r $t/status ]] || continue
    awk -v tid="${t##*/}" '/^Name:/ {name = $2} /^voluntary_ctxt_switches:/ {v = $2}
      END {if (v != "") print tid, name, v}' "$t/status" 2>/dev/null || true
  done
}
sample >"$work/before"
sleep "$seconds"
sample >"$work/after"
kill -0 $server 2>/dev/null || { echo "server ended during the run" >&2; exit 1; }
# A thread started during the run counts from 0.
awk 'NR == FNR {b[$1] = $3; next}
  {d = $3 - (($1 in b) ? b[$1] : 0); if (d > 0) print $1, $2, d}' "$work/before" "$work/after" |
  sort -k3,3nr >"$work/delta"
awk -v s="$seconds" '{printf "%8d %-16s %8d %8.2f/s\n", $1, $2, $3, $3 / s; total += $3}
  END {printf "total: %d voluntary switches in %d s, %.2f/s\n", total, s, total / s}' "$work/delta"
