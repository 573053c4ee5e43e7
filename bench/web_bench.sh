#!/usr/bin/env bash
# web_bench.sh [BINDIR]: static files from our web server and from nginx
# (nginx-light: one worker, sendfile on, an access log like ours) on the same
# docroot, both pinned with taskset to the same cores, driven by wrk on other
# cores: a 1 KB and a 1 MiB file, with keep-alive and with
# "Connection: close"; the same host once more with serverType=1, served
# through the HTTP server API library. Prints requests per second, p99
# latency and the ratios ours / nginx and api / nginx for each case. Not a
# test; run by hand on an idle machine:
#   bench/web_bench.sh build/run/bin
set -euo pipefail
bin=$(realpath "${1:-build/run/bin}")
server_cores=${SERVER_CORES:-0}
client_cores=${CLIENT_CORES:-2,3}
duration=${DURATION:-15s}
# Our connection threads run at idle priority (nice 19): on a machine busy
# with other work their p99 then measures the priority. PEER_NICE=19 runs
# nginx at the same priority, to tell the two apart.
peer_nice=${PEER_NICE:-0}
work=$(mktemp -d)
chmod 0755 "$work"  # nginx's worker may run as another user
trap 'kill $ours $api $theirs 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
ours=0 api=0 theirs=0
mkdir -p "$work/www" "$work/root/lib/ZUVABOX/log" "$work/nginx"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c $((1 << 20)) /dev/urandom >"$work/www/1m.bin"
port_ours=$((20000 + RANDOM % 10000))
port_nginx=$((port_ours + 1))
port_api=$((port_ours + 2))

# wrk's 64 connections all come from 127.0.0.1: the cap per address
# (16 by default) would refuse most of them and measure the refusals. With
# "Connection: close" wrk connects anew as soon as it has read an answer,
# while the server counts the old connection until its thread has ended
# it: on one busy core the counted connections pile up far past wrk's 64,
# and the refusals (answered on the refusal thread) would make the p99.
# Both caps are raised out of the way; the bench measures the serving.
printf '%s\r\n' '[http]' 'online=yes' 'version=3' 'maxConnectionsPerPeer=1024' 'maxConnections=1024' \
  '[http00]' "docroot=$work/www/" "port=$port_ours" >"$work/zuva.zbp"
export ZUVA_ROOT=$work/root
taskset -c "$server_cores" "$bin/web_serve" "$work/zuva.zbp" >"$work/ours.out" &
ours=$!
printf '%s\r\n' '[http]' 'online=yes' 'version=3' 'maxConnectionsPerPeer=1024' 'maxConnections=1024' \
  '[http00]' "docroot=$work/www/" "port=$port_api" 'serverType=1' >"$work/api.zbp"
taskset -c "$server_cores" "$bin/web_serve" "$work/api.zbp" >"$work/api.out" &
api=$!

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  sendfile on;
  log_format ours '[\$time_local] \$remote_addr\t\$status \$request_method \$host\$uri';
  access_log $work/nginx/access.log ours;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port_nginx;
    root $work/www;
  }
}
CONF
nice -n "$peer_nice" taskset -c "$server_cores" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
theirs=$!

for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$port_ours/1k.bin" &&
    curl -sf -o /dev/null "http://127.0.0.1:$port_api/1k.bin" &&
    curl -sf -o /dev/null "http://127.0.0.1:$port_nginx/1k.bin" && break
  sleep 0.2
done

# shellcheck source=bench/wrk_measure.sh
source "$(dirname "$0")/wrk_measure.sh"

printf '%-22s %12s %10s %12s %10s %12s %10s %8s %8s\n' case ours_rps ours_p99 api_rps api_p99 \
  nginx_rps nginx_p99 ratio api_ratio
for file in 1k.bin 1m.bin; do
  for mode in keep-alive close; do
    hdr=()
    [[ $mode == close ]] && hdr=(-H "Connection: close")
    read -r a ap <<<"$(measure 64 "${hdr[@]}" "http://127.0.0.1:$port_ours/$file")"
    read -r c cp <<<"$(measure 64 "${hdr[@]}" "http://127.0.0.1:$port_api/$file")"
    read -r b bp <<<"$(measure 64 "${hdr[@]}" "http://127.0.0.1:$port_nginx/$file")"
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    api_ratio=$(awk -v a="$c" -v b="$b" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    printf '%-22s %12s %9sms %12s %9sms %12s %9sms %8s %8s\n' "$file $mode" "$a" "$ap" "$c" "$cp" "$b" "$bp" \
      "$ratio" "$api_ratio"
  done
done
