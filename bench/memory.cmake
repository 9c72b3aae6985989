add_executable(bench_memory ${CMAKE_CURRENT_LIST_DIR}/memory/alloc_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/memory/queue_bench.cpp)
target_link_libraries(bench_memory PRIVATE common benchmark::benchmark benchmark::benchmark_main)
