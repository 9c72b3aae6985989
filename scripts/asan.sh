#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run of the whole test suite, for CI.
#
# A build of its own in build-asan (or $ASAN_BUILD_DIR). AddressSanitizer cannot see blocks carved by
# jemalloc, so this build gives the tagged allocator the C library's malloc and free (ORVO_ALLOC_LIBC):
# tags, guard checks and the tracker stay, and the sanitizer sees every block. Tests that inspect
# jemalloc itself skip themselves in this build. Leak checking is on; undefined behaviour fails the test.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ASAN_BUILD_DIR:-$root/build-asan}"
jobs=$(nproc)
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=OFF -DORVO_ALLOC_LIBC=ON \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" > "$build/configure.log"
cmake --build "$build" -j"$jobs" > "$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }

# A request the heap cannot serve returns null, as it does without the sanitizer: the non-aborting
# allocator forms depend on it.
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 allocator_may_return_null=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
echo "== the test suite under AddressSanitizer + UndefinedBehaviorSanitizer"
# The tests that bound the address space (thread creation, script requests under prlimit) are left
# out: the sanitizer's shadow memory needs that space.
ctest --test-dir "$build" --output-on-failure -j"$jobs" -E "NoThreadCanBeCreated|lua_memory_space_"
