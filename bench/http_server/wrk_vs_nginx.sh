#!/usr/bin/env bash
# GET /v2/uptime from the HTTP server wrapper and from nginx serving the same
# bytes, side by side with wrk on loopback; prints both rates, their ratio and
# the 99th percentile latencies.
#   bench/http_server/wrk_vs_nginx.sh BUILD_DIR [connections] [seconds] [in-flight] [io-threads] [inline]
set -euo pipefail
build=${1:?build directory}
conns=${2:-64}
secs=${3:-10}
workers=${4:-256}
io=${5:-1}
mode=${6:-}
tmp=$(mktemp -d)
cleanup() {
  [[ -n "${nginx_pid:-}" ]] && kill "$nginx_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

printf '%s' '{"code":0,"msg":"成功","data":{"uptime":"1h2m3s","start_time":"2024-01-01 00:00:00"}}' > "$tmp/uptime"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/www/v2"
cp "$tmp/uptime" "$tmp/www/v2/uptime"
cat > "$tmp/nginx.conf" <<CONF
daemon off;
worker_processes $io;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp; proxy_temp_path $tmp; fastcgi_temp_path $tmp; uwsgi_temp_path $tmp; scgi_temp_path $tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $tmp/www; default_type application/json; }
  }
}
CONF
/usr/sbin/nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!

coproc SERVE { "$build/bench/http_server_bench_serve" "$workers" "$io" $mode; }
read -r ours_port <&"${SERVE[0]}"
sleep 0.5

run() {  # url -> "rps p99"
  wrk -c "$conns" -t 4 -d "${secs}s" --latency "$1" > "$tmp/wrk.out"
  local rps p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$tmp/wrk.out")
  errs=$(awk '/Non-2xx|Socket errors/ {print}' "$tmp/wrk.out" | tr '\n' ' ')
  echo "$rps $p99 ${errs:-no errors}"
}
read -r ours_rps ours_p99 ours_err <<<"$(run "http://127.0.0.1:$ours_port/v2/uptime")"
read -r nginx_rps nginx_p99 nginx_err <<<"$(run "http://127.0.0.1:$nginx_port/v2/uptime")"
echo "connections $conns, ${secs} s each, wrapper with $workers requests in flight at most and $io I/O thread(s), nginx with $io worker(s) ${mode:+, handler inline}"
echo "wrapper: $ours_rps req/s, p99 $ours_p99 ($ours_err)"
echo "nginx:   $nginx_rps req/s, p99 $nginx_p99 ($nginx_err)"
python3 -c "print('ratio wrapper/nginx: %.2f' % ($ours_rps / $nginx_rps))"
kill "${SERVE_PID}" 2>/dev/null || true
