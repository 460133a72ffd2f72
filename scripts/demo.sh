#!/usr/bin/env bash
# Sets everything up and runs the daemon in the foreground against a self-contained
# demo console on loopback, all in one temporary directory: PostgreSQL with the
# console's schema and three tenants, the PHP console as the endpoint directory,
# Python stand-ins for the nodes, the IA proxy and the schedule server, a
# Pushgateway and a Redis server for the distributed lock. Ctrl-C stops it all and
# removes the directory.
#
#   ORDANIX_DEMO_SECONDS=N  stop by itself after N seconds (0: run until Ctrl-C)
#   ORDANIX_DEMO_BUILD=DIR  use DIR/bin/ordanix and DIR/lib/libordanix_daemon.so as
#                           they are: no package install, no build
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
here=$repo/scripts/demo
seconds=${ORDANIX_DEMO_SECONDS:-0}
build=${ORDANIX_DEMO_BUILD:-}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

if [ -z "$build" ]; then
  bash "$repo/scripts/install-deps.sh"
  (cd "$repo" && cmake --preset default -G Ninja >/dev/null &&
    cmake --build --preset default --target ordanix ordanix_daemon -j "$(nproc)")
  build=$repo/build
fi
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$pg_bin/postgres" ] || { echo "demo: PostgreSQL server binaries not found under /usr/lib/postgresql" >&2; exit 1; }

# PostgreSQL refuses to run as root: as root its files and process belong to nobody.
as_pg() { if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; else "$@"; fi; }

# Ports that were free a moment ago, all bound at once so that none repeats.
# They lie just below the kernel's ephemeral range, where no other program's
# outgoing connection can take one before the demo's server binds it.
free_ports() {
  "$python" -c '
import random, socket, sys
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    low = int(f.read().split()[0])
ss = []
while len(ss) < int(sys.argv[1]):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.randrange(low - 8000, low) if low > 9024 else 0))
        ss.append(s)
    except OSError:
        s.close()
print(" ".join(str(s.getsockname()[1]) for s in ss))' "$1"
}

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds
  local end=$((SECONDS + $1)) what=$2
  shift 2
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.05
  done
  echo "demo: $what did not come up" >&2
  return 1
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_file() { [ -s "$1/port" ]; }

# Everything that runs during the demo, in the process group of its own that the
# caller gives it; it ends when the daemon ends.
run_demo() {
  local root=$1 started=$SECONDS group=$BASHPID
  local pg_port redis_port pushgw_port api_port prof_port off_port console_port
  read -r pg_port redis_port pushgw_port api_port prof_port off_port console_port <<<"$(free_ports 7)"
  mkdir -p "$root"/{bin,lib,etc,logs,archivedir,servers,pg,redis,pushgw,peers/{node-a,node-b,sched,iaproxy}}
  cp "$build/bin/ordanix" "$root/bin/"
  cp "$build/lib/libordanix_daemon.so" "$root/lib/"

  # The stand-ins start first and pick their own ports while PostgreSQL initialises.
  "$python" "$here/scene.py" --root "$root/peers" --tenants m,n,s --period 20 &
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$root/peers/sched/key.pem" -out "$root/peers/sched/cert.pem" >/dev/null 2>&1
  for p in node-a node-b iaproxy; do
    "$python" "$repo/tests/fixtures/rpc_peers/xmlrpc_peer.py" --dir "$root/peers/$p" 2>>"$root/servers/$p.log" &
  done
  # The schedule server is reached over https only.
  "$python" "$repo/tests/fixtures/rpc_peers/xmlrpc_peer.py" --dir "$root/peers/sched" \
    --cert "$root/peers/sched/cert.pem" --key "$root/peers/sched/key.pem" 2>>"$root/servers/sched.log" &
  redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --dir "$root/redis" \
    --daemonize no --logfile "$root/servers/redis.log" &
  prometheus-pushgateway --web.listen-address="127.0.0.1:$pushgw_port" \
    --persistence.file="$root/pushgw/metrics" >>"$root/servers/pushgateway.log" 2>&1 &

  local db_password
  db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s\n' "$db_password" >"$root/pg/pwfile"
  [ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$root/pg"
  as_pg "$pg_bin/initdb" -D "$root/pg/data" -U console --pwfile="$root/pg/pwfile" --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --no-sync --locale=C >"$root/servers/initdb.log" 2>&1
  rm -f "$root/pg/pwfile"
  cat >>"$root/pg/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$root/pg'
fsync = off
CONF
  # Started directly, not through pg_ctl, which would move it out of the demo's
  # group. Its port was picked before initdb; should the server end at once
  # because another process took that port meanwhile, it starts on a new one.
  local attempt i pg_pid
  for attempt in 1 2 3; do
    [ "$attempt" -eq 1 ] || pg_port=$(free_ports 1)
    as_pg "$pg_bin/postgres" -D "$root/pg/data" -p "$pg_port" >>"$root/servers/postgresql.log" 2>&1 &
    pg_pid=$!
    for ((i = 0; i < 30 * 20; i++)); do
      pg_isready -q -h "$root/pg" -p "$pg_port" && break 2
      kill -0 "$pg_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$pg_pid" 2>/dev/null && break  # still starting after 30 s
  done
  if ! pg_isready -q -h "$root/pg" -p "$pg_port"; then
    echo "demo: PostgreSQL did not come up; the end of its log:" >&2
    tail -n 5 "$root/servers/postgresql.log" >&2
    return 1
  fi

  for p in node-a node-b sched iaproxy; do wait_for 10 "the $p stand-in" port_file "$root/peers/$p"; done
  local node_a_port node_b_port sched_port iaproxy_port
  node_a_port=$(<"$root/peers/node-a/port")
  node_b_port=$(<"$root/peers/node-b/port")
  sched_port=$(<"$root/peers/sched/port")
  iaproxy_port=$(<"$root/peers/iaproxy/port")

  # Key material for this run, and the schedule server's credentials encrypted with it.
  local sched_pwd sched_secret sched_token
  {
    read -r sched_pwd
    read -r sched_secret
    read -r sched_token
  } < <(DEMO_DB_PASSWORD=$db_password "$python" "$here/keys.py" "$root/etc" \
    pwd=demo-os-password secret=demo-os-password token=token-initial | cut -d= -f2-)
  [ -n "$sched_token" ] || { echo "demo: key material could not be made" >&2; return 1; }

  local psql=(psql -X -q -v ON_ERROR_STOP=1 -h "$root/pg" -p "$pg_port" -U console)
  local cc_m=cc-demo-main cc_n=cc-demo-north cc_s=cc-demo-south db t
  "${psql[@]}" -d postgres -c 'CREATE DATABASE console' -c 'CREATE DATABASE north' -c 'CREATE DATABASE south'
  for db in console:m north:n south:s; do
    t=${db#*:}
    db=${db%:*}
    "${psql[@]}" -d "$db" -f "$repo/tests/fixtures/schema/console.sql" \
      -v t="$t" -v node_a_port="$node_a_port" -v node_b_port="$node_b_port" -v off_port="$off_port" \
      -v sched_port="$sched_port" -v sched_pwd="$sched_pwd" -v sched_secret="$sched_secret" \
      -v sched_token="$sched_token" -f "$here/tenant.sql"
  done
  "${psql[@]}" -d console -v main_cc=$cc_m -v north_cc=$cc_n -v south_cc=$cc_s -f "$here/main.sql"

  # The console: the test stand-in, with the demo's entry script that also writes node states.
  mkdir -p "$root/console"
  cp -r "$repo/tests/fixtures/console/wwwroot" "$repo/tests/fixtures/console/webapi" "$root/console/"
  cp "$here/console/index.php" "$root/console/wwwroot/app/cron/index.php"

  sed -e "s|@ROOT@|$root|g" -e "s|@PG_PORT@|$pg_port|g" -e "s|@REDIS_PORT@|$redis_port|g" \
    -e "s|@IAPROXY_PORT@|$iaproxy_port|g" -e "s|@PUSHGW_PORT@|$pushgw_port|g" \
    -e "s|@CONSOLE_PORT@|$console_port|g" -e "s|@API_PORT@|$api_port|g" -e "s|@PROF_PORT@|$prof_port|g" \
    -e "s|@LOG_STDOUT@|${ORDANIX_DEMO_LOG_STDOUT:-true}|g" "$here/vokt.toml.in" >"$root/etc/vokt.toml"

  wait_for 10 Redis listening "$redis_port"
  wait_for 10 "the Pushgateway" listening "$pushgw_port"

  CONSOLE_RECORD=$root/console/runs.jsonl DEMO_PG="host=$root/pg port=$pg_port user=console" DEMO_PG_MAIN=console \
    "$root/bin/ordanix" -c "$root/etc/vokt.toml" &
  local daemon=$!
  if ! wait_for 30 "the daemon's REST API" curl -sf -m 2 -o /dev/null "http://127.0.0.1:$api_port/v2/uptime"; then
    echo "demo: the end of the daemon's log:" >&2
    tail -n 5 "$root/logs/ordanix.log" >&2 || true
    return 1
  fi

  local q="SELECT 'node' AS kind, node_uuid AS uuid, state::json->>'status' AS status FROM nodes UNION ALL"
  q+=" SELECT 'rule', task_uuid, (SELECT string_agg(v->>'status', ',') FROM json_each(state::json) AS e(k, v))"
  q+=" FROM backup_rule ORDER BY 1, 2"
  cat <<TEXT

=== ordanix demo: up in $((SECONDS - started)) s ===
  log              $root/logs/ordanix.log
  system info      curl -s --compressed http://127.0.0.1:$api_port/v2/systemInfo
  metrics          curl -s --compressed http://127.0.0.1:$api_port/metrics
  Pushgateway      curl -s http://127.0.0.1:$pushgw_port/metrics | grep '^available'
  profiling        http://127.0.0.1:$prof_port/debug/prof/
  PHP runs         $root/console/runs.jsonl
  states (main tenant; -d north or -d south for the others), refreshed every 3 s:
    watch -n 3 psql -h $root/pg -p $pg_port -U console -d console -c "$q"
  configuration    $root/etc/vokt.toml (saving it reloads the daemon)
demo directory: $root
demo process group: $group
demo ports: $pg_port $redis_port $pushgw_port $api_port $prof_port $node_a_port $node_b_port $sched_port $iaproxy_port
Ctrl-C stops everything and removes the directory.

TEXT
  # Normally the caller ends this group; should the caller be killed outright, the
  # group cleans up after itself.
  local caller=$$
  while kill -0 "$daemon" 2>/dev/null; do
    if ! kill -0 "$caller" 2>/dev/null; then
      trap '' TERM
      kill -INT "$(head -n 1 "$root/pg/data/postmaster.pid" 2>/dev/null)" 2>/dev/null || true
      kill -TERM -- "-$group" 2>/dev/null || true
      sleep 3
      rm -rf "$root"
      kill -KILL -- "-$group"
    fi
    sleep 0.5
  done
}

root=$(mktemp -d /tmp/ordanix-demo-XXXXXX)
chmod 755 "$root"  # PostgreSQL's user must reach its directory inside
group=

stop_demo() {
  trap - INT TERM HUP
  if [ -n "$group" ] && kill -0 -- "-$group" 2>/dev/null; then
    # A fast shutdown for PostgreSQL; the rest of the group ends on TERM (its
    # background members ignore INT). The daemon does not wait for its PHP
    # children: they are in the group too.
    local pm
    pm=$(head -n 1 "$root/pg/data/postmaster.pid" 2>/dev/null || true)
    [ -z "$pm" ] || kill -INT "$pm" 2>/dev/null || true
    kill -TERM -- "-$group" 2>/dev/null || true
    local i
    for ((i = 0; i < 200; i++)); do
      kill -0 -- "-$group" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
  fi
  [ -z "${sleeper:-}" ] || kill "$sleeper" 2>/dev/null || true
  rm -rf "$root"
  echo "demo stopped; $root removed"
}
trap 'stop_demo; exit 130' INT
trap 'stop_demo; exit 143' TERM HUP

# Job control gives the demo a process group of its own, outside the terminal's
# foreground group: Ctrl-C reaches this script alone, which then ends the group.
set -m
run_demo "$root" </dev/null &
group=$!
set +m

status=0
sleeper=
if [ "$seconds" -gt 0 ]; then
  sleep "$seconds" &
  sleeper=$!
  wait -n "$sleeper" "$group" || true
else
  wait "$group" || true
fi
# The demo ends only by its time or a signal: a group leader gone first is a failure.
if ! kill -0 "$group" 2>/dev/null; then
  echo "demo: ended by itself (see the messages above)" >&2
  status=1
fi
stop_demo
exit "$status"
