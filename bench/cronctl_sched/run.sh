#!/usr/bin/env bash
# State jobs per second, start lateness, CPU per job and resident memory of the
# scheduler at 1,000, 10,000 and 30,000 node plans (10 tenants, period 9 s,
# standalone, cron.task_type "http"), with nginx answering node.ping and the
# update-state URL on loopback; at the debug-free default level and at error
# level. Each line carries the reference (the same calls on plain threads).
#
#   bench/cronctl_sched/run.sh [BUILD_DIR]      (default build-sched)
#   SIZES ("1000 10000 30000") and RUN_SECONDS (30) shorten a trial run.
# At 10,000 the run with glibc's default allocator settings ("plain") comes
# first, beside the daemon's start-up settings ("tuned"), and one with the jobs
# handed to the pool at their due time (lead 0) instead of 50 ms ahead. Then the planning
# pass of 10 tenants over 1,000 resources each through a PostgreSQL the
# benchmark starts (PLAN_PASSES, 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-sched}
bin=$(find "$build" -name bench_cronctl_sched -type f | head -1)
[ -x "$bin" ] || { echo "build bench_cronctl_sched first" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx missing" >&2; exit 1; }
sizes=${SIZES:-1000 10000 30000}
secs=${RUN_SECONDS:-30}

dir=$(mktemp -d /tmp/ordanix-bench-sched.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
reply='<?xml version="1.0"?><methodResponse><params><param><value><string>{"code":0,"message":"ok","Version":"1.0"}</string></value></param></params></methodResponse>'
mkdir -p "$dir/tmp"
cat >"$dir/nginx.conf" <<CONF
worker_processes 4;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$port backlog=4096;
    location = /RPC2 { default_type text/xml; return 200 '$reply'; }
    location /cron/update_state/ { return 200 'ok'; }
  }
}
CONF
"$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null && break
  sleep 0.1
done

for n in $sizes; do
  for level in 0 2; do
    [ "$n" = 10000 ] && [ "$level" = 0 ] && "$bin" "$port" "$n" "$secs" "$level" plain
    [ "$n" = 10000 ] && [ "$level" = 0 ] && "$bin" "$port" "$n" "$secs" "$level" tuned 0
    "$bin" "$port" "$n" "$secs" "$level" tuned
  done
done
uptime

plan_bin=$(find "$build" -name bench_cronctl_plan_pass -type f | head -1)
if [ -x "$plan_bin" ]; then
  "$plan_bin" "${PLAN_PASSES:-5}" 10 1000
else
  echo "bench_cronctl_plan_pass not built (tests/support needed)" >&2
fi
