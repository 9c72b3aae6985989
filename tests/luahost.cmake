# luahost as a command-line tool: --help prints the usage, and the run ends with the tracker's one-line
# verdict (the allocator statistics go to MemoryLeaks.log only).
add_test(NAME luahost_help COMMAND luahost --help WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(luahost_help PROPERTIES
  TIMEOUT 30
  PASS_REGULAR_EXPRESSION "^usage: [^ ]*luahost \\[--alloc=lua\\|std\\] [^\n]*\nOrvo Memory: No memory leaks\\.\n$")
