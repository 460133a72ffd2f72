#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: installs the Debian packages,
# builds (RelWithDebInfo), runs every unit and integration test with CTest, then
# builds and runs the suite again under AddressSanitizer+UBSan (ORDANIX_ASAN=0
# skips that second pass).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake --preset default -G Ninja -DORDANIX_BENCH=ON
cmake --build --preset default -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600

if [ "${ORDANIX_ASAN:-1}" = 1 ]; then
  cmake --preset asan -G Ninja
  cmake --build --preset asan -j "$jobs"
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900
fi
