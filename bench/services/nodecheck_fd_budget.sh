#!/usr/bin/env bash
# The REST API under 45 concurrent full node checks, as the daemon runs it, with
# a descriptor limit of 20,000, in a network namespace of its own:
#  1. 45 checks at once of 900 loopback ports that take connections and never
#     answer (listening, never accepting): every probe waits for its 5 s header
#     bound, 40,500 probes in all;
#  2. 45 checks at once of ports 1-65535 of 192.0.2.1, routed into the loopback
#     device and owned by nobody, so that every SYN is dropped: each check is
#     cut at the write time-out (120 s).
# Meanwhile /v2/uptime and an invalid /v2/nodeHello (a worker route) are asked
# every 50 ms, and the server's open descriptors are counted every 100 ms.
# Prints per round: the slowest check against the write time-out, the peak of
# descriptors against the probe budget (its log line), the API's answers, the
# ports cut (the log's "cut" fields), and whether the server is still up.
# Needs root (ip netns).
#   bench/services/nodecheck_fd_budget.sh BUILD_DIR [ROUND...]   (rounds: silent dropping; default both)
set -euo pipefail
build=${1:?build directory}
shift
rounds=("${@:-silent dropping}")
[ "$(id -u)" = 0 ] || { echo "needs root for ip netns" >&2; exit 1; }
tmp=$(mktemp -d)
ns=ordanix-fdbudget-$$
cleanup() {
  [[ -n "${SERVE_PID:-}" ]] && kill "$SERVE_PID" 2>/dev/null || true
  [[ -n "${LISTEN_PID:-}" ]] && kill "$LISTEN_PID" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" route add 192.0.2.0/24 dev lo

# 900 ports that never answer: 20000-20899 in the namespace.
ip netns exec "$ns" python3 - "$tmp/listening" <<'PY' &
import socket, sys, time
held = []
for p in range(20000, 20900):
    s = socket.socket()
    s.bind(("127.0.0.1", p))
    s.listen(64)
    held.append(s)
open(sys.argv[1], "w").close()
time.sleep(100000)
PY
LISTEN_PID=$!
while [[ ! -e "$tmp/listening" ]]; do sleep 0.1; done

coproc SERVE { ip netns exec "$ns" prlimit --nofile=20000:20000 "$build/bench/services_bench_serve" "$tmp/ordanix.log"; }
port=""
while [[ -z "$port" ]]; do
  read -r word value <&"${SERVE[0]}"
  [[ "$word" == port ]] && port=$value
done
pid=$(pgrep -f "services_bench_serve $tmp/ordanix.log" | head -1)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs); server pid $pid, limit $(prlimit -p "$pid" --nofile -o SOFT --noheadings)"

for round in "${rounds[@]}"; do
  case $round in
    silent) query="ip=127.0.0.1&port_start=20000&port_end=20899&is_ssl=0"; ports=900 ;;
    dropping) query="ip=192.0.2.1&port_start=1&port_end=65535&is_ssl=0"; ports=65535 ;;
    *) echo "unknown round $round" >&2; exit 2 ;;
  esac
  before=$(grep -c '"cut"' "$tmp/ordanix.log" || true)
  ip netns exec "$ns" python3 - "$port" "$pid" "$query" "$ports" <<'PY'
import gzip, http.client, json, os, sys, threading, time
port, pid, query, ports = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
results, lock = [], threading.Lock()
def check():
    headers = None
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        c.connect()
        t = time.monotonic()
        c.request("GET", "/v2/nodeHello?" + query)  # the write time-out runs from here
        r = c.getresponse()
        headers = time.monotonic() - t
        raw = r.read()
        whole = time.monotonic() - t
        body = json.loads(gzip.decompress(raw))
        ok = body["code"] == 0 and len(body["data"]["activeList"]) + len(body["data"]["inactiveList"]) == ports
    except Exception as e:
        ok, whole = False, time.monotonic() - t
    with lock:
        results.append((whole, ok, headers or 0))
checks = [threading.Thread(target=check) for _ in range(45)]
for c in checks: c.start()
peak, answered, failed, worst = 0, 0, 0, 0.0
done = threading.Event()
def side():
    global answered, failed, worst
    while not done.is_set():
        for target in ("/v2/uptime", "/v2/nodeHello?ip=x"):
            t = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request("GET", target)
                r = c.getresponse(); r.read(); c.close()
                ok = r.status == 200
            except Exception:
                ok = False
            worst = max(worst, time.monotonic() - t)
            if ok: answered += 1
            else: failed += 1
        time.sleep(0.05)
s = threading.Thread(target=side); s.start()
while any(c.is_alive() for c in checks):
    try: peak = max(peak, len(os.listdir("/proc/%s/fd" % pid)))
    except OSError: pass
    time.sleep(0.1)
done.set(); s.join()
slowest = max(r[0] for r in results)
firstByte = max(r[2] for r in results)
print("45 checks of %d ports: slowest answer headers after %.1f s, whole body after %.1f s (write time-out 120 s), "
      "%d of 45 whole answers; peak %d descriptors; API meanwhile %d answered, %d failed, slowest %.0f ms"
      % (ports, firstByte, slowest, sum(1 for r in results if r[1]), peak, answered, failed, worst * 1000))
PY
  budget=$(grep -o '"budget":[0-9]*' "$tmp/ordanix.log" | head -1)
  cut=$(grep '"cut"' "$tmp/ordanix.log" | tail -n +$((before + 1)) | grep -o '"cut":[0-9]*' | cut -d: -f2 | paste -sd+ | bc 2>/dev/null || echo 0)
  alive=$(kill -0 "$pid" 2>/dev/null && echo up || echo DOWN)
  echo "  probe ${budget:-budget ?}; ports cut ${cut:-0}; server $alive"
done
