#!/usr/bin/env bash
# The reliability suite across hosts (hosts.py), every fault in sequence, once with
# the "redis" lock on a Redis Cluster and once with "redlock" over three servers,
# side by side (each run has a bridge and hosts of its own). Needs root.
#
#   bench/reliability/hosts.sh BUILD_DIR        (also: run.sh BUILD_DIR hosts)
#
#   RELIABILITY_SECONDS  the observed window of each run (default 600, at least 600 for every fault)
#   RELIABILITY_OUT      where the runs keep their files (default a new /tmp/ordanix-hosts-*)
#   RELIABILITY_SERIAL=1 one run after the other
#   HOSTS_FORM=short     one quorum split and its heal in 120 s instead (the test suite's form)
#
# Each run removes its namespaces (and every process in them) when it ends, also on
# an error or a signal; what a run killed outright leaves is removed here on exit
# (netns.py cleanup: the namespaces of owners that are gone). Exit status 1 when a
# check failed or something was left behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: hosts.sh BUILD_DIR}" && pwd)
out=${RELIABILITY_OUT:-$(mktemp -d /tmp/ordanix-hosts-XXXXXX)}
mkdir -p "$out"
form=${HOSTS_FORM:-full}
seconds=${RELIABILITY_SECONDS:-}
[ "$form" = short ] && seconds=${seconds:-120}
seconds=${seconds:-600}

pids=()
finish() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  python3 "$here/netns.py" cleanup >&2 || true
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for lock in redis redlock; do
  cmd=(python3 "$here/hosts.py" --build "$build" --lock "$lock" --form "$form" --seconds "$seconds"
    --out "$out/hosts-$lock")
  echo "== hosts-$lock: ${cmd[*]}"
  if [ "${RELIABILITY_SERIAL:-0}" = 1 ]; then
    "${cmd[@]}" >"$out/hosts-$lock.log" 2>&1 || true
  else
    "${cmd[@]}" >"$out/hosts-$lock.log" 2>&1 &
    pids+=($!)
  fi
done
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()

status=0
for lock in redis redlock; do
  log=$out/hosts-$lock.log
  echo
  echo "== hosts-$lock ($log, $out/hosts-$lock/summary.json)"
  # The tables and the verdicts.
  sed -n '/^PHP jobs/,$p' "$log" | grep -v '^\[suite' || true
  if ! grep -q '^\[check\] PASS nothing left behind' "$log" || grep -q '^\[check\] FAIL' "$log"; then
    echo "!! hosts-$lock failed (or did not finish): see $log" >&2
    status=1
  fi
done
left=$(ip netns list | awk '{print $1}' | grep '^oxh-' || true)
if [ -n "$left" ]; then
  echo "!! namespaces left: $left" >&2
  status=1
fi
echo "load: $(uptime)"
exit $status
