#!/usr/bin/env bash
# GET /v2/systemInfo?type=all from the REST API against its two `top` runs, one
# after the other, as the statistics reader runs them (through bash -c), in
# alternating rounds; prints the medians and their ratio (goal < 1.2).
#   bench/http_server/systeminfo_vs_top.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build directory}
rounds=${2:-5}
tmp=$(mktemp -d)
cleanup() {
  [[ -n "${SERVE_PID:-}" ]] && kill "$SERVE_PID" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
coproc SERVE { "$build/bench/services_bench_serve" "$tmp/ordanix.log"; }
port=""
while [[ -z "$port" ]]; do
  read -r word value <&"${SERVE[0]}"
  [[ "$word" == port ]] && port=$value
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
python3 - "$port" "$rounds" <<'PY'
import gzip, http.client, json, statistics, subprocess, sys, time
port, rounds = int(sys.argv[1]), int(sys.argv[2])
tops, apis = [], []
for i in range(rounds):
    t = time.monotonic()
    subprocess.run(["bash", "-c", "top -b -n 1 | grep Tasks:"], stdout=subprocess.DEVNULL, check=True)
    subprocess.run(["bash", "-c", "top -b -n 1 | grep Cpu"], stdout=subprocess.DEVNULL, check=True)
    tops.append(time.monotonic() - t)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t = time.monotonic()
    c.request("GET", "/v2/systemInfo?type=all")
    r = c.getresponse()
    body = json.loads(gzip.decompress(r.read()))
    apis.append(time.monotonic() - t)
    assert body["code"] == 0, body
    print("round %d: two top runs %.3f s, systemInfo all %.3f s" % (i + 1, tops[-1], apis[-1]))
t, a = statistics.median(tops), statistics.median(apis)
print("median two top runs %.3f s, median systemInfo all %.3f s, ratio %.2f (goal < 1.20)" % (t, a, a / t))
PY
