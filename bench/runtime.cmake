# Thread pool hand-over and CompressBytes, each beside its baseline. Run with interleaved repetitions:
#   bench_runtime --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
#                 --benchmark_report_aggregates_only=true
# and compare the medians of each pair.
add_executable(bench_runtime ${CMAKE_CURRENT_LIST_DIR}/runtime/pool_bench.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/runtime/compress_bench.cpp)
target_link_libraries(bench_runtime PRIVATE common benchmark::benchmark benchmark::benchmark_main)
