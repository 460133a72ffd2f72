#!/usr/bin/env bash
# End-to-end figures of the RPC client, each beside its reference measured in the
# same run:
#  1. NodePing throughput from 64 threads against nginx serving a fixed
#     methodResponse on loopback, against wrk -t 4 -c 64 -d 10s with the same POST
#     body; three interleaved rounds, medians and their ratio (goal: >= 0.5).
#  2. 500 concurrent NodeHello calls to closed loopback ports (goal: < 1 s in all)
#     and to a full-backlog listener (goal: each within 3 s + 100 ms).
#  3. The reply parser on a 64 KiB struct (goal: >= 50 MB/s).
#
#   bench/rpcs/run.sh [BUILD_DIR]     (default build-rpcs; needs bench_rpcs_load, bench_rpcs_codec)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-rpcs}
load=$(find "$build" -name bench_rpcs_load -type f | head -1)
codec=$(find "$build" -name bench_rpcs_codec -type f | head -1)
[ -x "$load" ] && [ -x "$codec" ] || { echo "build bench_rpcs_load and bench_rpcs_codec first" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx missing" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

dir=$(mktemp -d /tmp/ordanix-bench-rpcs.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
reply='<?xml version="1.0"?><methodResponse><params><param><value><string>{"code":0,"message":"ok","Version":"1.0"}</string></value></param></params></methodResponse>'
mkdir -p "$dir/tmp"
cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$port;
    location = /RPC2 {
      default_type text/xml;
      return 200 '$reply';
    }
  }
}
CONF
"$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  /usr/bin/python3 - "$port" <<'PY' 2>/dev/null && break
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
PY
  sleep 0.1
done

"$load" body >"$dir/body.xml"
cat >"$dir/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
local f = io.open("$dir/body.xml", "rb")
wrk.body = f:read("*a")
f:close()
LUA

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
wrk_runs=() ping_runs=()
for round in 1 2 3; do
  w=$(wrk -t 4 -c 64 -d 10s -s "$dir/post.lua" "http://127.0.0.1:$port/RPC2" | awk '/Requests\/sec/ {print $2}')
  p=$("$load" ping "$port" 64 10 | awk '{print $2}')
  echo "round $round: wrk $w req/s, NodePing $p calls/s"
  wrk_runs+=("$w") ping_runs+=("$p")
done
wm=$(printf '%s\n' "${wrk_runs[@]}" | median)
pm=$(printf '%s\n' "${ping_runs[@]}" | median)
echo "median: wrk $wm req/s, NodePing $pm calls/s, ratio $(awk -v a="$pm" -v b="$wm" 'BEGIN {printf "%.2f", a/b}') (goal >= 0.50)"

"$load" hello-closed 500
"$load" hello-full 500
"$codec" --benchmark_filter='BM_ParseStructReply|BM_Utf8CheckOnly' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|Benchmark"
