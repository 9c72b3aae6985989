# libqvdec against plain OpenSSL calls doing the same cryptography; prints the
# median ratio of each pair at the end (see bench/qvdec/qvdec_bench.cpp).
if(TARGET qvdec)
  add_executable(qvdec_bench ${CMAKE_CURRENT_SOURCE_DIR}/qvdec/qvdec_bench.cpp)
  target_link_libraries(qvdec_bench PRIVATE qvdec qvdec_test_support benchmark::benchmark Threads::Threads)
endif()
