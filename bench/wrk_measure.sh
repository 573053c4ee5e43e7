# wrk_measure.sh: sourced by the web benchmarks. measure CONNECTIONS ARGS...
# runs wrk on $client_cores for $duration and prints its requests per
# second and its 99th percentile in ms.
measure() {
  local connections=$1 out rps p99
  shift
  out=$(taskset -c "$client_cores" wrk -t2 -c"$connections" -d"$duration" --latency "$@")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}
