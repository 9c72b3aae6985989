# The log center end to end: bench_scribehall runs logsend against scribehall and against
# bench_bare_receiver (a bare ENet receiver, the ceiling for one receive thread), alternately.
add_executable(bench_bare_receiver ${CMAKE_CURRENT_LIST_DIR}/scribehall/bare_receiver.cpp)
target_link_libraries(bench_bare_receiver PRIVATE PkgConfig::ENET)

# With --clickhouse it runs a private ClickHouse server (the tests' one) and reads the rows back.
add_executable(bench_scribehall
  ${CMAKE_CURRENT_LIST_DIR}/scribehall/scribehall_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scribehall/BenchProcess.cpp
  ${CMAKE_SOURCE_DIR}/tests/scribehall/ClickHouseServer.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/Ports.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/Wait.cpp
  ${CMAKE_SOURCE_DIR}/tools/logsend/Sender.cpp
  ${CMAKE_SOURCE_DIR}/tools/logsend/Load.cpp)
target_include_directories(bench_scribehall PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_scribehall PRIVATE scribehall_core PkgConfig::ENET Threads::Threads)
target_compile_definitions(bench_scribehall PRIVATE
  SCRIBEHALL_BINARY="$<TARGET_FILE:scribehall>"
  LOGSEND_BINARY="$<TARGET_FILE:logsend>"
  BARE_RECEIVER_BINARY="$<TARGET_FILE:bench_bare_receiver>")
add_dependencies(bench_scribehall scribehall logsend bench_bare_receiver)

# The relay: what the spool costs while the upstream center is away, and forwarding against ingest.
add_executable(bench_scribehall_relay
  ${CMAKE_CURRENT_LIST_DIR}/scribehall/relay_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scribehall/BenchProcess.cpp
  ${CMAKE_SOURCE_DIR}/tools/logsend/Sender.cpp
  ${CMAKE_SOURCE_DIR}/tools/logsend/Load.cpp)
target_include_directories(bench_scribehall_relay PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_scribehall_relay PRIVATE PkgConfig::ENET Threads::Threads)
target_compile_definitions(bench_scribehall_relay PRIVATE
  SCRIBEHALL_BINARY="$<TARGET_FILE:scribehall>"
  LOGSEND_BINARY="$<TARGET_FILE:logsend>")
add_dependencies(bench_scribehall_relay scribehall logsend)

# The relay spool's cost per line beside the store's own file write, in process.
add_executable(bench_relay_spool
  ${CMAKE_CURRENT_LIST_DIR}/scribehall/spool_bench.cpp
  ${CMAKE_SOURCE_DIR}/scribehall/Spool.cpp)
target_link_libraries(bench_relay_spool PRIVATE common benchmark::benchmark benchmark::benchmark_main)
