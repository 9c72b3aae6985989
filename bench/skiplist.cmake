# Ranked sets. skiplist_bench: the skip list against GCC's order-statistic tree, natively.
# skiplist_lua_bench: the script binding against a skip list written in Lua, run through luahost
# (cmake --build <dir> --target skiplist_lua_bench).
add_executable(skiplist_bench ${CMAKE_CURRENT_LIST_DIR}/skiplist/skiplist_bench.cpp)
target_link_libraries(skiplist_bench PRIVATE common benchmark::benchmark)

add_custom_target(skiplist_lua_bench
  COMMAND luahost ${CMAKE_CURRENT_LIST_DIR}/skiplist/skiplist_bench.lua
  DEPENDS luahost
  USES_TERMINAL)
