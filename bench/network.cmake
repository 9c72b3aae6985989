# Networking.
# network_bench: 100 connections of 64-byte ping-pong and a 1 GiB stream through the socket manager,
# each alternating with a plain single-threaded edge-triggered epoll loop in the same run; prints the
# median ratios. Run: network_bench [rounds]
# socketmsg_bench: SocketMsg factories against malloc + header + memcpy, and one message fanned out to
# 1000 queues against a copy per queue. Run with interleaved repetitions:
#   socketmsg_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
#                   --benchmark_report_aggregates_only=true
add_executable(network_bench ${CMAKE_CURRENT_LIST_DIR}/network/network_bench.cpp)
target_link_libraries(network_bench PRIVATE common)

add_executable(socketmsg_bench ${CMAKE_CURRENT_LIST_DIR}/network/socketmsg_bench.cpp)
target_link_libraries(socketmsg_bench PRIVATE common benchmark::benchmark benchmark::benchmark_main)
