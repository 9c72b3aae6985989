# Data access.
# database_query_bench: a 100,000-row result read from a script against the MariaDB C API alone; run
# it with its private server through the target database_query (cmake --build <dir> --target
# database_query). dbcfile_bench: table files against fread into a vector, and building records.
add_executable(database_query_bench ${CMAKE_CURRENT_LIST_DIR}/database/query_bench.cpp)
target_link_libraries(database_query_bench PRIVATE common)

set(DATABASE_BENCH_DIR ${CMAKE_BINARY_DIR}/mariadb-bench)
set(DATABASE_BENCH_SOCKET ${DATABASE_BENCH_DIR}/mariadbd.sock)
string(LENGTH "${DATABASE_BENCH_SOCKET}" bench_socket_length)
if(bench_socket_length GREATER 100)
  string(MD5 bench_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${bench_hash}" 0 12 bench_hash)
  set(DATABASE_BENCH_SOCKET /tmp/orvo-mariadb-bench-${bench_hash}/mariadbd.sock)
endif()
add_custom_target(database_query
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/database/run-with-server.sh ${DATABASE_BENCH_DIR} ${DATABASE_BENCH_SOCKET}
          $<TARGET_FILE:database_query_bench>
  DEPENDS database_query_bench
  USES_TERMINAL)

add_executable(dbcfile_bench ${CMAKE_CURRENT_LIST_DIR}/database/dbcfile_bench.cpp)
target_link_libraries(dbcfile_bench PRIVATE common)
