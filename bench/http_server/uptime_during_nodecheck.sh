#!/usr/bin/env bash
# GET /v2/uptime answered while the REST API runs a node check of ports 1-65535
# on 127.0.0.1 (default bound 500): the API runs in a network namespace of its
# own (loopback only, so no silent port of the host costs the header wait), a
# client fires the check and another asks for the uptime every 20 ms on a fresh
# connection for as long as the check runs. Prints the check's seconds and the
# uptime answers' median, 99th percentile and worst time (goal: within 50 ms).
# Needs root (ip netns).
#   bench/http_server/uptime_during_nodecheck.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build directory}
rounds=${2:-3}
[ "$(id -u)" = 0 ] || { echo "needs root for ip netns" >&2; exit 1; }
tmp=$(mktemp -d)
ns=ordanix-uptime-$$
cleanup() {
  [[ -n "${SERVE_PID:-}" ]] && kill "$SERVE_PID" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

coproc SERVE { ip netns exec "$ns" "$build/bench/services_bench_serve" "$tmp/ordanix.log"; }
port=""
while [[ -z "$port" ]]; do
  read -r word value <&"${SERVE[0]}"
  [[ "$word" == port ]] && port=$value
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
for ((i = 1; i <= rounds; i++)); do
  ip netns exec "$ns" python3 - "$port" <<'PY'
import gzip, http.client, json, statistics, sys, threading, time
port = int(sys.argv[1])
result = {}
def check():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    t = time.monotonic()
    c.request("GET", "/v2/nodeHello?ip=127.0.0.1&port_start=1&port_end=65535&is_ssl=0")
    body = json.loads(gzip.decompress(c.getresponse().read()))
    if "data" not in body: print(body)
    result["seconds"] = time.monotonic() - t
    result["code"] = body["code"]
    result["inactive"] = len(body["data"]["inactiveList"])
checker = threading.Thread(target=check)
checker.start()
time.sleep(0.2)  # the probes are in flight
times = []
while checker.is_alive():
    t = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/v2/uptime")
    r = c.getresponse()
    r.read()
    assert r.status == 200
    times.append((time.monotonic() - t) * 1000)
    c.close()
    time.sleep(0.02)
checker.join()
times.sort()
p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
print("check %.2f s (code %d, %d inactive); %d uptime answers meanwhile: median %.2f ms, p99 %.2f ms, worst %.2f ms (goal <= 50)"
      % (result["seconds"], result["code"], result["inactive"], len(times), statistics.median(times), p99, times[-1]))
PY
done
