#!/usr/bin/env bash
# The whole daemon under state-job load: build/bin/ordanix, run as users run it
# (an installation tree, vokt.toml, `-c`, in the foreground), against a
# PostgreSQL started here (as nobody, loopback, a free port, a temp dir) with
# 10 tenants x N/10 nodes in the console schema and the tenant list in the main
# database, and nginx on loopback answering node.ping (/RPC2) and the
# update-state URL. cron.state_task_interval 9, cron.task_type "http",
# standalone, the default start-up spread and log level; nodes only (no rules,
# so no schedule-server calls); the console's PHP jobs run for real (php and
# the console stand-in of tests/fixtures/console).
#
#   bench/e2e/run.sh [BUILD_DIR]          (default build)
#   SIZES ("10000 30000"), RUN_SECONDS (54: whole periods of 9 s), CASES
#   ("unpinned pinned burst"), PIN_CPUS ("2,3"), BURST_TENANTS (15), MICRO (1:
#   the scheduler-only benchmark after each unpinned/pinned case, when built),
#   LOG_LEVEL (unset: the daemon's default).
#
# Cases: each size unpinned; each size with the daemon pinned to PIN_CPUS by
# taskset (its php children with it) and PostgreSQL and nginx on the other
# CPUs; the burst: 10,000 resources over BURST_TENANTS tenants with
# cron.max_start_up_time 0 (the smallest pause before each new plan, below 10
# ms) and cron.cron_index_interval 1000 (tenant tasks started close together).
# A plan's first job runs when the plan is made; every later one is due on the
# whole second after the previous one's, one period on. So the second (mod 9)
# in which a resource's plan was made is its slot, and a second holds as many
# due jobs as there were plans made in it, over all tenants at once. With the
# default spread (1,000 nodes a tenant: pauses below 30 ms, passes of ~15 s)
# the slots come out near even. A tenant's pass makes at most ~200 plans/s
# (pauses below 10 ms plus its rule reads), so 10 tenants cannot put more than
# ~2,000 into one second: the burst takes 15 tenants (~3,100 due in the
# busiest second on this machine; each run prints its own count).
# Timing. Each job is timed where nginx receives its ping: the access log's
# $msec (1 ms resolution; nginx's clock as read after the wake-up that took
# the request). Every job after a plan's first is due on a whole second, so a
# ping's due time is the whole second at or before it; that holds while
# lateness stays below a second, which each run checks: the pings received in
# each second of the window against that second's due jobs, counted from each
# resource's first job (its phase; the update-state URL names the resource).
# A ping held past a whole second (a handshake retried after a full listen
# queue, 1 s) would read as early in the next one: the host's listen-overflow
# and retransmission counts over the window are printed, to bound that. The
# update-state URL names its resource, so those calls are timed against the
# resource's own slot instead, which has no wrap below a period. The daemon's
# own start-lateness histogram (/metrics) is printed beside.
# Warm-up: until every resource's first job has been seen (the end of the
# start-up spread) and one more period; then whole periods. CPU is utime+stime
# of the daemon's process (/proc/PID/stat, children excluded) over the window,
# per ping received; VmRSS/VmHWM/Threads from /proc/PID/status at its end.
# Every line carries the load average: other work on the machine shows in it.
# Everything started is stopped on every way out; loopback only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -x "$build/bin/ordanix" ] || { echo "build bin/ordanix first" >&2; exit 1; }
for t in nginx psql pg_isready taskset runuser php; do
  command -v "$t" >/dev/null || [ -x "/usr/sbin/$t" ] || { echo "$t missing" >&2; exit 1; }
done
sizes=${SIZES:-10000 30000}
secs=${RUN_SECONDS:-54}
cases=${CASES:-unpinned pinned burst}
pin=${PIN_CPUS:-2,3}
micro=$(find "$build" -name bench_cronctl_sched -type f 2>/dev/null | head -1)
[ "${MICRO:-1}" = 1 ] || micro=
ulimit -n 65536 2>/dev/null || true
export PATH="$PATH:/usr/sbin"

child=
mdir=
mpid=
cleanup() {
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && wait "$child" 2>/dev/null || true
  [ -n "$mpid" ] && kill "$mpid" 2>/dev/null && wait "$mpid" 2>/dev/null || true
  [ -n "$mdir" ] && rm -rf "$mdir"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

e2e() {
  /usr/bin/python3 "$root/bench/e2e/e2e.py" --build "$build" --seconds "$secs" --pin "$pin" "$@" &
  child=$!
  wait "$child"
  child=
}

# The scheduler-only benchmark beside a case: the real Scheduler with the same
# calls to an nginx of its own, no database, no planning passes.
micro_run() {
  local n=$1 cpus=$2
  [ -n "$micro" ] || return 0
  mdir=$(mktemp -d /tmp/ordanix-e2e-micro.XXXXXX)
  local port
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local reply='<?xml version="1.0"?><methodResponse><params><param><value><string>{"code":0,"message":"ok","Version":"1.0"}</string></value></param></params></methodResponse>'
  mkdir -p "$mdir/tmp"
  cat >"$mdir/nginx.conf" <<CONF
worker_processes 4;
pid $mdir/nginx.pid;
error_log $mdir/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $mdir/tmp/body;
  proxy_temp_path $mdir/tmp/proxy;
  fastcgi_temp_path $mdir/tmp/fastcgi;
  uwsgi_temp_path $mdir/tmp/uwsgi;
  scgi_temp_path $mdir/tmp/scgi;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$port backlog=4096;
    location = /RPC2 { default_type text/xml; return 200 '$reply'; }
    location /cron/update_state/ { return 200 'ok'; }
  }
}
CONF
  local others=
  if [ -n "$cpus" ]; then
    others=$(/usr/bin/python3 -c "import os,sys; m={int(x) for x in sys.argv[1].split(',')}; r=sorted(os.sched_getaffinity(0)-m); print(','.join(map(str,r)))" "$cpus")
  fi
  ${others:+taskset -c "$others"} nginx -p "$mdir" -c "$mdir/nginx.conf" -g 'daemon off;' &
  mpid=$!
  for _ in $(seq 50); do
    /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null && break
    sleep 0.1
  done
  local s=$secs
  [ "$s" -gt 30 ] && s=30
  echo "   scheduler-only benchmark, same size${cpus:+, pinned to $cpus}, load $(cut -d' ' -f1-3 /proc/loadavg):"
  ${cpus:+taskset -c "$cpus"} "$micro" "$port" "$n" "$s" 0 tuned | sed 's/^/     /'
  kill "$mpid" 2>/dev/null && wait "$mpid" 2>/dev/null || true
  mpid=
  rm -rf "$mdir"
  mdir=
}

nproc_all=$(nproc --all)
echo "ordanix $("$build/bin/ordanix" --version 2>/dev/null | head -1 || true); $nproc_all CPUs; $(date -u '+%F %T') UTC"
for c in $cases; do
  case $c in
    unpinned | pinned)
      for n in $sizes; do
        e2e --case "$c" --resources "$n"
        micro_run "$n" "$([ "$c" = pinned ] && echo "$pin" || true)"
      done
      ;;
    burst)
      e2e --case burst --resources 10000 --tenants "${BURST_TENANTS:-15}"
      ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
