#!/usr/bin/env bash
# The long reliability run: the two- and three-daemon "redis" case (and, with
# REDLOCK=1, the "redlock" case) of cronctl_daemons_test over a window of
# SECONDS_WINDOW seconds (default 600), printing per case the slots, runs,
# overlaps, misses and extra runs of "index".
#
#   bench/cronctl/reliability.sh [BUILD_DIR]      (default build)
#
# The whole-system run (three daemons with node and schedule-server stand-ins,
# state jobs, faults, log rotation, memory) is bench/reliability/run.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
test=$build/tests/cronctl_daemons_test
[ -x "$test" ] || { echo "build cronctl_daemons_test first (-DORDANIX_ONLY_TESTS=cronctl)" >&2; exit 1; }
filter='DaemonsTest.RedisLock*'
[ "${REDLOCK:-0}" = 1 ] && filter='DaemonsTest.*'
export ORDANIX_SOURCE_DIR=$root ORDANIX_BINARY_DIR=$build
export ORDANIX_RELIABILITY_SECONDS=${SECONDS_WINDOW:-600}
out=$(mktemp /tmp/ordanix-reliability-XXXXXX.log)
rc=0
"$test" --gtest_filter="$filter" >"$out" 2>&1 || rc=$?
grep -E '^\[reliability\]|^\[ +(FAILED|PASSED|OK) +\]|Failure' "$out" || true
echo "test exit status $rc; full output in $out"
exit $rc
