#!/usr/bin/env bash
# The whole-system reliability suite (not part of ctest): suite.py against one
# build, in three runs that each have a console of their own and so run side by
# side: the "redis" lock, the "redlock" lock over three servers (one stopped
# half-way), and the fault run. Then, with --fuzz, every fuzz target.
#
#   bench/reliability/run.sh BUILD_DIR [locks|faults|all]   (default all)
#   bench/reliability/run.sh --fuzz [FUZZ_BUILD_DIR]        (default /tmp/ordanix-fuzz)
#   bench/reliability/run.sh BUILD_DIR hosts                 (across network hosts: hosts.sh)
#
#   RELIABILITY_SECONDS  the observed window of each run (default 600, the fault run needs 240)
#   RELIABILITY_OUT      where the runs keep their files (default a new /tmp/ordanix-reliability-*)
#   RELIABILITY_SERIAL=1 one run after the other instead of side by side
#   FUZZ_SECONDS         per fuzz target (default 600); the targets run at once under nice 19
#
# BUILD_DIR holds bin/ordanix and lib/libordanix_daemon.so: a RelWithDebInfo,
# ASan+UBSan (-DORDANIX_SANITIZE=address) or TSan (thread) build. Needs root for
# the endpoint's tmpfs of the fault run, PostgreSQL, redis-server, php and python3.
# Exit status 1 when any check of any run failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" = --fuzz ]; then
  exec bash "$root/scripts/fuzz.sh" -p -t "${FUZZ_SECONDS:-600}" -b "${2:-/tmp/ordanix-fuzz}"
fi

if [ "${2:-}" = hosts ]; then
  exec bash "$here/hosts.sh" "$1"
fi
build=$(cd "${1:?usage: run.sh BUILD_DIR [locks|faults|all|hosts] | --fuzz}" && pwd)
what=${2:-all}
for f in bin/ordanix lib/libordanix_daemon.so; do
  [ -e "$build/$f" ] || { echo "$build/$f missing: build the ordanix and ordanix_daemon targets" >&2; exit 1; }
done
out=${RELIABILITY_OUT:-$(mktemp -d /tmp/ordanix-reliability-XXXXXX)}
mkdir -p "$out"
seconds=${RELIABILITY_SECONDS:-600}

runs=()
case $what in
  locks) runs=("locks redis" "locks redlock") ;;
  faults) runs=("faults redis") ;;
  all) runs=("locks redis" "locks redlock" "faults redis") ;;
  *) echo "unknown run: $what" >&2; exit 2 ;;
esac

pids=()
for r in "${runs[@]}"; do
  read -r mode lock <<<"$r"
  name=$mode-$lock
  cmd=(python3 "$here/suite.py" --build "$build" --mode "$mode" --lock "$lock" --seconds "$seconds"
    --out "$out/$name")
  echo "== $name: ${cmd[*]}"
  if [ "${RELIABILITY_SERIAL:-0}" = 1 ]; then
    "${cmd[@]}" >"$out/$name.log" 2>&1 || true
  else
    "${cmd[@]}" >"$out/$name.log" 2>&1 &
    pids+=($!)
  fi
done
for p in "${pids[@]}"; do wait "$p" || true; done

status=0
for r in "${runs[@]}"; do
  read -r mode lock <<<"$r"
  name=$mode-$lock
  echo "== $name ($out/$name.log, $out/$name/summary.json)"
  grep -E '^\[check\]|^\[suite.*(index|state|fault|back after|baseline|stopped)' "$out/$name.log" || true
  if ! grep -q '^\[check\]' "$out/$name.log" || grep -q '^\[check\] FAIL' "$out/$name.log"; then
    echo "!! $name failed (or did not finish): see $out/$name.log" >&2
    status=1
  fi
done
echo "load: $(uptime)"
exit $status
