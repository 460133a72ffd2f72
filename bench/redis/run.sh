#!/usr/bin/env bash
# RedisLock acquire+release pairs from 16 threads against redis-benchmark -c 16
# running the same two EVALSHA commands, on one local redis-server. Rounds are
# interleaved (ours, reference, ours, ...); medians of the rounds are compared.
#   bench/redis/run.sh <build-dir> [seconds-per-run=30] [rounds=3]
# HOLD=1: our pairs release as the PHP jobs do (the hold script), against the
# same redis-benchmark reference.
set -euo pipefail
build=${1:?build directory}
secs=${2:-30}
rounds=${3:-3}
bin="$build/bin/redislock_bench"
[ -x "$bin" ] || bin=$(find "$build" -name redislock_bench -type f -perm -u+x | head -1)

dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
  --logfile "$dir/redis.log" --daemonize no &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done

read -r acq rel < <("$bin" "$port" --load)
token=abcdefghijklmnopqrstuvwx

# redis-benchmark has no duration: size its request count from a short probe.
rate_of() { sed -n 's/.*: \([0-9.]*\) requests per second.*/\1/p' | head -1; }
probe() {
  redis-benchmark -h 127.0.0.1 -p "$port" -c 16 -n "$1" -r 1000000 -q "${@:2}" 2>/dev/null | tr '\r' '\n' | rate_of
}
acq_cmd=(EVALSHA "$acq" 1 "lock:__rand_int__" "$token" 8500)
rel_cmd=(EVALSHA "$rel" 1 "lock:__rand_int__" "$token")
probe_rate=$(probe 200000 "${acq_cmd[@]}")
n=$(awk -v r="$probe_rate" -v s="$secs" 'BEGIN{printf "%d", r*s/2}')

ours=(); refs=()
for i in $(seq "$rounds"); do
  redis-cli -p "$port" flushall >/dev/null
  o=$("$bin" "$port" 16 "$secs" ${HOLD:+hold} | awk '{print $2}')
  redis-cli -p "$port" flushall >/dev/null
  a=$(probe "$n" "${acq_cmd[@]}")
  r=$(probe "$n" "${rel_cmd[@]}")
  ref=$(awk -v a="$a" -v r="$r" 'BEGIN{printf "%.1f", 1/(1/a+1/r)}')
  echo "round $i: RedisLock pairs/s $o; redis-benchmark acquire $a/s, release $r/s, pairs/s $ref"
  ours+=("$o"); refs+=("$ref")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}"); mr=$(median "${refs[@]}")
echo "median RedisLock pairs/s: $mo"
echo "median redis-benchmark pairs/s: $mr"
awk -v o="$mo" -v r="$mr" 'BEGIN{printf "ratio: %.2f (goal >= 0.70)\n", o/r}'
