# Word dictionary: DoubleArrayTrie against Debian's darts and a std::unordered_set scan, each run in
# its own child process, rounds alternating (see bench/trie/trie_bench.cpp). darts is header-only.
find_path(DARTS_INCLUDE_DIR darts.h)
if(DARTS_INCLUDE_DIR)
  add_executable(trie_bench ${CMAKE_CURRENT_LIST_DIR}/trie/trie_bench.cpp)
  target_include_directories(trie_bench SYSTEM PRIVATE ${DARTS_INCLUDE_DIR})
  target_link_libraries(trie_bench PRIVATE common)
else()
  message(STATUS "darts.h not found: trie_bench is not built")
endif()
