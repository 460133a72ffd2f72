#!/usr/bin/env bash
# GET /v2/uptime from the REST API and from nginx serving the same gzip'd JSON
# bytes, side by side with wrk on loopback. The machine may be shared, so the
# two are measured in alternating rounds and the medians compared: both rates,
# their ratio (goal >= 0.60), both 99th percentiles, the load average before and
# after; then the API alone at 256 connections, which must show no error.
#   bench/services/rest_vs_nginx.sh BUILD_DIR [seconds] [rounds]
set -euo pipefail
build=${1:?build directory}
secs=${2:-10}
rounds=${3:-3}
tmp=$(mktemp -d)
cleanup() {
  [[ -n "${nginx_pid:-}" ]] && kill "$nginx_pid" 2>/dev/null || true
  [[ -n "${SERVE_PID:-}" ]] && kill "$SERVE_PID" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

coproc SERVE { "$build/bench/services_bench_serve" "$tmp/ordanix.log"; }
ours_port=""
io_threads=1
while [[ -z "$ours_port" ]]; do
  read -r word value <&"${SERVE[0]}"
  [[ "$word" == io ]] && io_threads=$value
  [[ "$word" == port ]] && ours_port=$value
done

# The exact bytes our server answers (one gzip stream), served by nginx as they are.
mkdir -p "$tmp/www/v2"
python3 - "$ours_port" "$tmp/www/v2/uptime" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("GET", "/v2/uptime")
r = c.getresponse()
assert r.getheader("Content-Encoding") == "gzip", r.getheaders()
open(sys.argv[2], "wb").write(r.read())
PY
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$tmp/nginx.conf" <<CONF
daemon off;
worker_processes $io_threads;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp; proxy_temp_path $tmp; fastcgi_temp_path $tmp; uwsgi_temp_path $tmp; scgi_temp_path $tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $tmp/www; default_type application/json; add_header Content-Encoding gzip; }
  }
}
CONF
/usr/sbin/nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!
sleep 0.5

run() {  # conns url -> "rps p99_ms errors"
  wrk -c "$1" -t 4 -d "${secs}s" --latency "$2" > "$tmp/wrk.out"
  local rps p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")
  # wrk prints us, ms or s: in milliseconds
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' "$tmp/wrk.out")
  errs=$(awk '/Non-2xx|Socket errors/ {print}' "$tmp/wrk.out" | tr '\n' ' ')
  echo "$rps $p99 ${errs:-no-errors}"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ours=(); nginx=(); ours_p=(); nginx_p=()
for ((i = 1; i <= rounds; i++)); do
  read -r r p e <<<"$(run 64 "http://127.0.0.1:$ours_port/v2/uptime")"
  ours+=("$r"); ours_p+=("$p")
  echo "round $i: REST API $r req/s, p99 $p ms ($e)"
  read -r r p e <<<"$(run 64 "http://127.0.0.1:$nginx_port/v2/uptime")"
  nginx+=("$r"); nginx_p+=("$p")
  echo "round $i: nginx    $r req/s, p99 $p ms ($e)"
done
read -r c256_rps c256_p99 c256_err <<<"$(run 256 "http://127.0.0.1:$ours_port/v2/uptime")"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

o=$(printf '%s\n' "${ours[@]}" | median); n=$(printf '%s\n' "${nginx[@]}" | median)
op=$(printf '%s\n' "${ours_p[@]}" | median); np=$(printf '%s\n' "${nginx_p[@]}" | median)
echo "64 connections, ${secs} s per run, $rounds rounds, wrk -t 4; REST API with $io_threads I/O threads, nginx with $io_threads workers"
echo "load average before: $load_before, after: $load_after ($(nproc) CPUs)"
echo "median REST API: $o req/s, p99 $op ms"
echo "median nginx:    $n req/s, p99 $np ms"
python3 -c "print('ratio REST API/nginx: %.2f (goal >= 0.60)' % ($o / $n))"
echo "REST API at 256 connections: $c256_rps req/s, p99 $c256_p99 ms ($c256_err)"
echo "log lines written: $(wc -l < "$tmp/ordanix.log")"
