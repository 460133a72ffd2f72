#!/usr/bin/env bash
# Instructions per NodePingAsync call (64 in flight against nginx serving the
# fixed reply), counted by callgrind: a short and a long run, the difference of
# their totals over the difference of their calls, so that start-up and warm-up
# cancel out. Unlike CPU time the count hardly depends on the machine's load.
# With BASE_BUILD, the same for that build in the same run.
#
#   bench/rpcs/instructions.sh [BUILD_DIR [BASE_BUILD_DIR]]   (default build-rpcs)
#   SHORT (3) and LONG (9): the seconds of the two runs.
set -euo pipefail
short=${SHORT:-3}
long=${LONG:-9}

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-rpcs}
base=${2:-}
command -v valgrind >/dev/null || { echo "valgrind missing" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx missing" >&2; exit 1; }

dir=$(mktemp -d /tmp/ordanix-bench-rpcs-ir.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
source "$root/bench/rpcs/reply_server.sh"
start_reply_server "$dir"

# Prints "<instructions> <calls>" of one run of SECONDS; the calls are those of
# NodePingAsync as callgrind counted them.
measure() {
  local load=$1 seconds=$2 out
  out=$(valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$load" ping-async "$port" 64 "$seconds" 2>"$dir/cg.err")
  echo "$out" | grep -q 'failed 0 ' || { echo "calls failed: $out" >&2; exit 1; }
  /usr/bin/python3 - "$dir/cg.out" <<'PY'
import re, sys
names, total, ir, target = {}, 0, 0, None
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("summary:"):
        ir = int(line.split()[1])
    m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(2):
            names[m.group(1)] = m.group(2)
        if line.startswith("cfn="):
            target = names.get(m.group(1), "")
        continue
    if line.startswith("calls=") and target is not None:
        if "rpcs::NodePingAsync(" in target:
            total += int(line.split()[0][6:])
        target = None
print(ir, total)
PY
}

report() {
  local name=$1 load ia ca ib cb
  load=$(find "$2" -name bench_rpcs_load -type f | head -1)
  [ -x "$load" ] || { echo "build bench_rpcs_load in $2 first" >&2; exit 1; }
  read -r ia ca < <(measure "$load" "$short")
  read -r ib cb < <(measure "$load" "$long")
  awk -v n="$name" -v ia="$ia" -v ca="$ca" -v ib="$ib" -v cb="$cb" -v s="$short" -v l="$long" \
    'BEGIN {printf "%s: %.0f instructions per call (%d and %d calls in runs of %s and %s s)\n", n, (ib - ia) / (cb - ca), ca, cb, s, l}'
}

echo "load at start: $(uptime)"
report "this build" "$build"
[ -n "$base" ] && report "base build" "$base"
echo "load at end: $(uptime)"
