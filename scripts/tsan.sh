#!/usr/bin/env bash
# ThreadSanitizer run of the threaded tests (thread pool, per-thread slots, allocator and tracker, socket
# manager, outgoing frames, message queues, opcode filter), for CI.
#
# A CMake configuration of its own in build-tsan (or $TSAN_BUILD_DIR): it compiles with
# -fsanitize=thread only what these tests need (the assertion, console log, locks, thread pool, slots,
# the tagged allocator with its tracker and the networking sources), so it stays quick and does not
# depend on the rest of the library.
#
# The tagged allocator runs on the C library heap (ORVO_ALLOC_LIBC), which the sanitizer replaces with
# its own and so sees every block, its hand-over between threads included.
#
# The test that starves the process of address space to make thread creation fail is left out: the
# sanitizer's shadow memory needs that space.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSAN_BUILD_DIR:-$root/build-tsan}"
mkdir -p "$build/src"

cat > "$build/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(orvo_tsan LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
add_compile_options(-Wall -Wextra -fsanitize=thread -fmacro-prefix-map=${ROOT}/=)
add_compile_definitions(ORVO_ALLOC_LIBC)
add_link_options(-fsanitize=thread)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(ZLIB REQUIRED)

add_library(runtime_tsan STATIC
  ${ROOT}/Common/Assert.cpp
  ${ROOT}/Common/NGLog.cpp
  ${ROOT}/Common/CThreads.cpp
  ${ROOT}/Common/Tls.cpp
  ${ROOT}/Common/Threading/Mutex.cpp
  ${ROOT}/Common/Threading/FastQueue.cpp
  ${ROOT}/Common/Threading/ThreadPool.cpp
  ${ROOT}/Common/Memory/MemHeap.cpp
  ${ROOT}/Common/Memory/MemJeAlloc.cpp
  ${ROOT}/Common/Memory/MemLiveMap.cpp
  ${ROOT}/Common/Memory/MemSites.cpp
  ${ROOT}/Common/Memory/MemTracker.cpp
  ${ROOT}/Common/Util.cpp
  ${ROOT}/Common/OpcodesFilter.cpp
  ${ROOT}/Common/Network/ListenSocketLinux.cpp
  ${ROOT}/Common/Network/Socket.cpp
  ${ROOT}/Common/Network/SocketMgrLinux.cpp
  ${ROOT}/Common/Network/SocketMsg.cpp
  ${ROOT}/Common/Network/SocketOpsLinux.cpp
  ${ROOT}/Common/Network/Xxtea.cpp)
target_include_directories(runtime_tsan PUBLIC ${ROOT})
target_link_libraries(runtime_tsan PUBLIC ZLIB::ZLIB Threads::Threads)

foreach(test Threading/ThreadPool Threading/ThreadTss Tls CThreads Memory/MemTracker Memory/MemJeAlloc
             Threading/MpscQueue OpcodesFilter Network/SocketMsg Network/SocketMgr)
  string(REPLACE "/" "_" name ${test})
  add_executable(${name}_tsan ${ROOT}/tests/Common/${test}_test.cpp)
  target_link_libraries(${name}_tsan PRIVATE runtime_tsan GTest::gtest GTest::gtest_main)
endforeach()
EOF

cmake -S "$build/src" -B "$build/out" -DROOT="$root" -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/configure.log"
cmake --build "$build/out" -j2

# A request the heap cannot serve returns null, as it does without the sanitizer: the non-aborting
# allocator forms depend on it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1 ${TSAN_OPTIONS:-}"
status=0
# Each test with its filter: death tests fork, which does not mix with the sanitizer's threads.
for entry in "Tls:*" "CThreads:*" "Threading_ThreadTss:*" "Threading_ThreadPool:-*NoThreadCanBeCreated*" \
             "Memory_MemTracker:*" "Memory_MemJeAlloc:*" \
             "Threading_MpscQueue:MpscQueue.*" "OpcodesFilter:*" "Network_SocketMsg:*ManyThreads*" \
             "Network_SocketMgr:*"; do
  test="${entry%%:*}"
  echo "== $test under ThreadSanitizer"
  "$build/out/${test}_tsan" --gtest_color=no --gtest_brief=1 \
      --gtest_filter="${entry#*:}" > "$build/$test.log" 2>&1 || status=1
  grep -E '^\[  (PASSED|FAILED) |^WARNING: ThreadSanitizer|^SUMMARY: ThreadSanitizer' "$build/$test.log" || true
done
if [ "$status" -ne 0 ]; then
  echo "ThreadSanitizer run failed; logs in $build/*.log"
fi
exit "$status"
