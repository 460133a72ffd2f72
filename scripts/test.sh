#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: installs the Debian packages,
# builds (RelWithDebInfo, with the benchmarks, so they keep compiling), runs every
# unit, integration and system test with CTest, then builds and runs the suite again
# under AddressSanitizer+UBSan without the system test (ORDANIX_ASAN=0 skips that pass).
#
# Most integration tests wait on servers and time-outs rather than on the CPU, so
# CTest runs twice as many tests as there are processors. The sanitizer pass is
# skipped, with a message, when the first one has already taken longer than
# ORDANIX_ASAN_AFTER_MIN minutes (default 40), so that a slow machine still
# finishes within its time limit.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

bash scripts/install-deps.sh
# Both build trees and the tests' temporary files take about 10 GB; a full disk
# shows up as compiler or test failures, so say it plainly first.
free_kb=$(df -Pk . | awk 'NR == 2 {print $4}')
tmp_kb=$(df -Pk "${TMPDIR:-/tmp}" | awk 'NR == 2 {print $4}')
echo "test.sh: $((free_kb / 1048576)) GiB free here, $((tmp_kb / 1048576)) GiB in ${TMPDIR:-/tmp}" >&2
if [ "$free_kb" -lt $((10 * 1048576)) ] || [ "$tmp_kb" -lt $((2 * 1048576)) ]; then
  echo "test.sh: warning: less disk space than the builds and tests need (10 GiB here, 2 GiB in ${TMPDIR:-/tmp})" >&2
fi
jobs=$(nproc)
tests=$((jobs * 2))

cmake --preset default -G Ninja -DORDANIX_BENCH=ON
cmake --build --preset default -j "$jobs"
ctest --test-dir build -j "$tests" --output-on-failure --timeout 600

if [ "${ORDANIX_ASAN:-1}" = 1 ]; then
  elapsed=$((($(date +%s) - start) / 60))
  if [ "$elapsed" -ge "${ORDANIX_ASAN_AFTER_MIN:-40}" ]; then
    echo "test.sh: the first pass took ${elapsed} min; the ASan+UBSan pass is skipped on this machine" >&2
    exit 0
  fi
  cmake --preset asan -G Ninja
  cmake --build --preset asan -j "$jobs"
  # The system test installs the release build's package; it is not repeated here.
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    ctest --test-dir build-asan -j "$tests" --output-on-failure --timeout 900 -LE system
fi
