#!/usr/bin/env bash
# Coverage-guided fuzzing of every input surface (fuzz/), for CI and for longer hunts.
#
# A build of its own in build-fuzz (or $FUZZ_BUILD_DIR), with clang: the library is compiled with
# -fsanitize=fuzzer-no-link plus AddressSanitizer and UndefinedBehaviorSanitizer, each target links
# libFuzzer's driver. The tagged allocator runs on the C library heap (ORVO_ALLOC_LIBC) so that the
# sanitizer sees every block; libqvdec carries the certificate of fuzz/qvdec, whose key the target signs with.
#
# Each target runs FUZZ_SECONDS (default 20) from a copy of its seed corpus fuzz/corpus/<name> (the
# committed corpus is never written), with its dictionary fuzz/dict/<name>.dict when there is one,
# FUZZ_JOBS (default 4) targets at a time; FUZZ_TARGETS (names, space-separated) picks some. Logs, grown
# corpora and reproducers stay under build-fuzz/run/<name>. The last line is
#     fuzz: N targets, M executions, 0 crashes
# and any crash, leak, timeout or sanitizer report makes the exit status non-zero and prints the path
# of the reproducer (run it again with build-fuzz/out/fuzz/<name>_fuzz <path>).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-20}"
parallel="${FUZZ_JOBS:-4}"
targets="${FUZZ_TARGETS:-datagram config packet stdstring wdbc dictionary qvdec socket spool clickhouse_row scripts}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

mkdir -p "$build"
cmake -S "$root" -B "$build/out" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=ON \
    -DORVO_ALLOC_LIBC=ON -DQVDEC_CERTIFICATE="$root/fuzz/qvdec/fuzz_signing_cert.pem" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" > "$build/configure.log"
cmake --build "$build/out" -j"$parallel" --target fuzzers > "$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }

# A request the heap cannot serve returns null, as it does without the sanitizer: the non-aborting
# allocator forms depend on it.
export ASAN_OPTIONS="detect_leaks=1 allocator_may_return_null=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"

# The files the targets write for their entry points (configurations, tables, spool folders) go to
# memory when it can hold them: the spool syncs its files to the disk, which on a disk would make it
# the slowest of the targets.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/orvo-fuzz.XXXXXX)
else
  scratch=$(mktemp -d "$build/scratch.XXXXXX")
fi
trap 'rm -rf "$scratch"' EXIT

# Runs one target in build-fuzz/run/<name>; its status is the fuzzer's.
run_target() {
  local name=$1 work="$build/run/$1"
  rm -rf "$work" "$scratch/$name"
  mkdir -p "$work/corpus" "$scratch/$name"
  cp -r "$root/fuzz/corpus/$name/." "$work/corpus/"
  local dict=()
  if [ -f "$root/fuzz/dict/$name.dict" ]; then dict=(-dict="$root/fuzz/dict/$name.dict"); fi
  # The targets' own output (refused inputs are reported on both streams) is closed; libFuzzer and the
  # sanitizers keep a copy of standard error for their reports.
  (cd "$work" && TMPDIR="$scratch/$name" "$build/out/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=20 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/" "${dict[@]}" "$work/corpus" \
      > "$work/fuzz.log" 2>&1)
}

echo "== fuzzing $(wc -w <<< "$targets") targets for ${seconds} s each, ${parallel} at a time"
pids=()
names=()
for name in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$name" &
  pids+=($!)
  names+=("$name")
done

count=0
executions=0
crashes=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  log="$build/run/$name/fuzz.log"
  status=0
  wait "${pids[$i]}" || status=$?
  count=$((count + 1))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  executions=$((executions + ${runs:-0}))
  if [ "$status" -ne 0 ]; then
    crashes=$((crashes + 1))
    echo "$name: FAILED (status $status), log $log"
    grep -E '^==[0-9]+==ERROR|SUMMARY:|fuzz check failed|runtime error|^MS: ' "$log" | head -5 || true
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "$name: reproducer ${reproducer:-(none written; see the log)}"
  else
    echo "$name: ${runs:-0} executions, ${cov:-cov: ?}, corpus $(ls "$build/run/$name/corpus" | wc -l) inputs"
  fi
done
echo "fuzz: $count targets, $executions executions, $crashes crashes"
[ "$crashes" -eq 0 ]
