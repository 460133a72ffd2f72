#!/usr/bin/env bash
# Builds the Debian package into the build directory (build/, or the one given) and
# checks it with lintian. Prints the package's path on the last line.
#   bash scripts/package.sh [BUILD_DIR]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}

bash "$src/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
# Only what the package holds; the tests are not needed for it.
cmake --build "$build" -j"$(nproc)" --target ordanix ordanix_daemon dbknob ordanix_package_files

cd "$build"
rm -f ordanix_*.deb
cpack -G DEB
deb=$(ls "$build"/ordanix_*.deb)
# Warnings are shown; an error fails the script.
lintian --tag-display-limit 0 --fail-on error "$deb"
echo "$deb"
