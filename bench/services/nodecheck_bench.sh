#!/usr/bin/env bash
# A node check of ports 1-65535 on 127.0.0.1 with the default bound of 500, beside
# `nmap -sT -p1-65535 127.0.0.1` in the same run, both inside a network namespace
# of their own (loopback only, nothing listening, so that no silent port of the
# host costs the 5 s header wait). Rounds alternate nmap and the check; the
# medians and their ratio are printed (goal: check <= 1.5 x nmap), with the
# check's peak resident memory (goal: < 100 MB) and its most threads.
# Needs root (ip netns).
#
#   bench/services/nodecheck_bench.sh [BUILD_DIR [ROUNDS]]   (default build-nodecheck, 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/../build-nodecheck}
rounds=${2:-3}
driver=$(find "$build" -name bench_nodecheck -type f | head -1)
[ -x "$driver" ] || { echo "build bench_nodecheck first (in $build)" >&2; exit 1; }
command -v nmap >/dev/null || { echo "nmap missing" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for ip netns" >&2; exit 1; }

ns=ordanix-nodecheck-$$
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

nmap_times=()
check_times=()
rss=()
for ((i = 1; i <= rounds; i++)); do
  s=$(date +%s.%N)
  ip netns exec "$ns" nmap -sT -n -Pn -p1-65535 127.0.0.1 >/dev/null
  e=$(date +%s.%N)
  nmap_times+=("$(echo "$e - $s" | bc -l)")
  out=$(ip netns exec "$ns" "$driver" 127.0.0.1 1 65535 500 1)
  echo "round $i: nmap ${nmap_times[-1]} s; check: $out"
  check_times+=("$(sed -n 's/.*seconds \([0-9.]*\).*/\1/p' <<<"$out")")
  rss+=("$(sed -n 's/.*peak_rss_mb \([0-9.]*\).*/\1/p' <<<"$out")")
done
n=$(printf '%s\n' "${nmap_times[@]}" | median)
c=$(printf '%s\n' "${check_times[@]}" | median)
m=$(printf '%s\n' "${rss[@]}" | sort -g | tail -1)
printf 'median nmap %.3f s, median check %.3f s, ratio %.2f (goal <= 1.50); peak RSS %.1f MB (goal < 100)\n' \
  "$n" "$c" "$(echo "$c / $n" | bc -l)" "$m"
