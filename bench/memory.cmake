# Tagged allocator against the bare heap (alloc/free at 1, 2 and 8 threads, producer/consumer), and the
# FastQueue hand-over. bench_memory_pairs is the single-thread loop alone, for callgrind's instruction
# counts (see bench/memory/pair_count.cpp).
add_executable(bench_memory ${CMAKE_CURRENT_LIST_DIR}/memory/alloc_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/memory/queue_bench.cpp)
target_link_libraries(bench_memory PRIVATE common benchmark::benchmark benchmark::benchmark_main)
add_executable(bench_memory_pairs ${CMAKE_CURRENT_LIST_DIR}/memory/pair_count.cpp)
target_link_libraries(bench_memory_pairs PRIVATE common)
# bench_memory_threads: the server-thread pattern (a ring of live blocks per thread, LCG sizes, raw
# sdallocx baseline, per-thread CPU clock, alternating bursts at 1, 2, 4 and 8 threads) and a
# producer/consumer pair, as median ratios; see bench/memory/server_threads_bench.cpp.
add_executable(bench_memory_threads ${CMAKE_CURRENT_LIST_DIR}/memory/server_threads_bench.cpp)
target_link_libraries(bench_memory_threads PRIVATE common Threads::Threads)
