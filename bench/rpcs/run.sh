#!/usr/bin/env bash
# End-to-end figures of the RPC client, each beside its reference measured in the
# same run:
#  1. NodePing against nginx serving a fixed methodResponse on loopback, beside
#     wrk -t 4 -c 64 -d 10s with the same POST body: 64 calls in flight through
#     NodePingAsync (goal: >= 0.85 of wrk), and 64 blocking callers (reported);
#     CPU time per call of each, wrk's from its own rusage; three interleaved
#     rounds, medians. With BASE_BUILD, both figures of that build too.
#  2. 10,000 NodeHelloAsync submitted at once to closed ports (goal: all answered
#     within 1 s, no thread beyond the loop threads); 500 blocking calls to closed
#     ports and to a full backlog (each within 3 s + 100 ms).
#  3. The reply parser on a 64 KiB struct beside pugixml's load_buffer alone on
#     the same bytes (goal: >= 150 MB/s and >= 0.5 of load_buffer with pugixml's
#     default memory; also shown with the parser's kept pages).
#
#   bench/rpcs/run.sh [BUILD_DIR [BASE_BUILD_DIR]]   (default build-rpcs)
# bench/rpcs/instructions.sh gives the instructions per call, which the load
# barely moves.
#   ROUNDS (3) and RUN_SECONDS (10) shorten a trial run.
set -euo pipefail
rounds=${ROUNDS:-3}
secs=${RUN_SECONDS:-10}

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-rpcs}
base=${2:-}
load=$(find "$build" -name bench_rpcs_load -type f | head -1)
baseload=
[ -n "$base" ] && baseload=$(find "$base" -name bench_rpcs_load -type f | head -1)
codec=$(find "$build" -name bench_rpcs_codec -type f | head -1)
[ -x "$load" ] && [ -x "$codec" ] || { echo "build bench_rpcs_load and bench_rpcs_codec first" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx missing" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing" >&2; exit 1; }

dir=$(mktemp -d /tmp/ordanix-bench-rpcs.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

source "$root/bench/rpcs/reply_server.sh"
start_reply_server "$dir"

"$load" body >"$dir/body.xml"
cat >"$dir/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
local f = io.open("$dir/body.xml", "rb")
wrk.body = f:read("*a")
f:close()
LUA

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}'; }
echo "load at start: $(uptime)"
wrk_runs=() wcpu_runs=() async_runs=() acpu_runs=() ping_runs=() pcpu_runs=() base_runs=() base_async_runs=() base_acpu_runs=()
for round in $(seq "$rounds"); do
  /usr/bin/time -f '%U %S' -o "$dir/wrk.time" \
    wrk -t 4 -c 64 -d "${secs}s" -s "$dir/post.lua" "http://127.0.0.1:$port/RPC2" >"$dir/wrk.out"
  w=$(awk '/Requests\/sec/ {print $2}' "$dir/wrk.out")
  wreq=$(awk '/requests in/ {print $1}' "$dir/wrk.out")
  wcpu=$(awk -v n="$wreq" '{printf "%.1f", ($1 + $2) * 1e6 / n}' "$dir/wrk.time")
  a=$("$load" ping-async "$port" 64 "$secs")
  p=$("$load" ping "$port" 64 "$secs")
  av=$(echo "$a" | field ping_async_calls_per_sec) acpu=$(echo "$a" | field cpu_us_per_call)
  pv=$(echo "$p" | field ping_calls_per_sec) pcpu=$(echo "$p" | field cpu_us_per_call)
  line="round $round: wrk $w req/s ($wcpu us CPU/req); async $av calls/s ($acpu us/call, $(echo "$a" | field switches_per_call) switches/call); blocking $pv calls/s ($pcpu us/call, $(echo "$p" | field switches_per_call) switches/call)"
  if [ -n "$baseload" ]; then
    ba=$("$baseload" ping-async "$port" 64 "$secs")
    b=$("$baseload" ping "$port" 64 "$secs" | field ping_calls_per_sec)
    bav=$(echo "$ba" | field ping_async_calls_per_sec)
    base_async_runs+=("$bav") base_acpu_runs+=("$(echo "$ba" | field cpu_us_per_call)") base_runs+=("$b")
    line="$line; base build async $bav calls/s ($(echo "$ba" | field cpu_us_per_call) us/call), blocking $b calls/s"
  fi
  echo "$line"
  wrk_runs+=("$w") wcpu_runs+=("$wcpu") async_runs+=("$av") acpu_runs+=("$acpu") ping_runs+=("$pv") pcpu_runs+=("$pcpu")
done
echo "load after the ping rounds: $(uptime)"
m() { printf '%s\n' "$@" | median; }
wm=$(m "${wrk_runs[@]}") am=$(m "${async_runs[@]}") pm=$(m "${ping_runs[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
echo "median: wrk $wm req/s, $(m "${wcpu_runs[@]}") us CPU/req"
echo "median: NodePingAsync x64 $am calls/s, ratio $(ratio "$am" "$wm") (goal >= 0.85), $(m "${acpu_runs[@]}") us CPU/call"
echo "median: NodePing 64 blocking $pm calls/s, ratio $(ratio "$pm" "$wm"), $(m "${pcpu_runs[@]}") us CPU/call"
if [ -n "$baseload" ]; then
  echo "median: base build NodePingAsync x64 $(m "${base_async_runs[@]}") calls/s, ratio $(ratio "$(m "${base_async_runs[@]}")" "$wm"), $(m "${base_acpu_runs[@]}") us CPU/call"
  echo "median: base build NodePing 64 blocking $(m "${base_runs[@]}") calls/s, ratio $(ratio "$(m "${base_runs[@]}")" "$wm")"
fi

"$load" hello-async 10000
"$load" hello-closed 500
"$load" hello-full 500
if [ -n "$baseload" ]; then
  echo "base build:"; "$baseload" hello-closed 500; "$baseload" hello-full 500
fi
"$codec" --benchmark_filter='BM_ParseStructReply|BM_PugiLoadBufferOnly|BM_PugiLoadBufferKeptPages|BM_Utf8CheckOnly|BM_EncodeRuleInfoCall' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|Benchmark" | tee "$dir/codec.out"
rate() { awk -v b="$1" '$1 == b {for (i = 1; i <= NF; i++) if ($i ~ /^bytes_per_second=/) {v = $i; sub(/bytes_per_second=/, "", v); f = 1; if (v ~ /G/) f = 1000; if (v ~ /k/) f = 0.001; sub(/[kMG]\/s$/, "", v); print v * f}}' "$dir/codec.out"; }
parse=$(rate BM_ParseStructReply_median) pugi=$(rate BM_PugiLoadBufferOnly_median) kept=$(rate BM_PugiLoadBufferKeptPages_median)
echo "reply parser $parse MB/s (goal >= 150); ratio to load_buffer $(ratio "$parse" "$pugi") (goal >= 0.5), to load_buffer with kept pages $(ratio "$parse" "$kept")"
