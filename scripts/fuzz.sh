#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, ASan+UBSan) and runs them.
#
#   scripts/fuzz.sh [-t SECONDS] [-b BUILD_DIR] [-j JOBS] [-p] [TARGET...]
#
# Without TARGET, every fuzz_* target is run, one after the other, each for
# SECONDS (default 300); with -p all at once, each under nice 19 (the long run
# of bench/reliability/run.sh). Each starts from its committed seed corpus
# fuzz/corpus/<target without "fuzz_">/; new inputs go to BUILD_DIR/corpus/<name>/
# (the committed corpus is not changed), findings to BUILD_DIR/artifacts/<name>/.
# Exit status: non-zero when a target found a crash, leak or time-out.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=300
build="$root/build-fuzz"
jobs=1
together=0
while getopts "t:b:j:p" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    p) together=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

command -v clang++-16 >/dev/null || { echo "clang++-16 missing: run scripts/install-deps.sh" >&2; exit 1; }
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cd "$build" && ls fuzz_* 2>/dev/null)
fi

# One target: its run log in BUILD_DIR/<name>.log; the summary lines on standard
# output; status 1 on a finding.
fuzz_one() {
  local t=$1 name=${1#fuzz_} rc
  local seeds="$root/fuzz/corpus/$name" work="$build/corpus/$name" artifacts="$build/artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  local parallel=()
  # With -jobs libFuzzer writes each job's output to fuzz-N.log in the working
  # directory: run from the target's own directory.
  ((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
  echo "== $t: ${seconds}s, seeds $seeds"
  set +e
  (cd "$artifacts" && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
      $nice "$build/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=131072 \
      "${parallel[@]}" -artifact_prefix="$artifacts" -print_final_stats=1 \
      "$work" "$seeds") >"$build/$name.log" 2>&1
  rc=$?
  set -e
  grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|^Done|ERROR|SUMMARY|stat::" "$build/$name.log" | sed "s/^/$t: /" || true
  if [ "$rc" -ne 0 ] || grep -q "ERROR: libFuzzer\|ERROR: AddressSanitizer\|runtime error" "$build/$name.log"; then
    echo "!! $t: finding, see $build/$name.log and $artifacts" >&2
    return 1
  fi
}

status=0
nice=
if ((together)); then
  nice="nice -n 19"
  pids=()
  for t in "${targets[@]}"; do
    fuzz_one "$t" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
else
  for t in "${targets[@]}"; do fuzz_one "$t" || status=1; done
fi
exit $status
