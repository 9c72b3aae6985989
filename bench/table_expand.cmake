# Table helpers: table_expand_lua_bench runs table.clear and refill against building a new table and
# against a pairs loop, through luahost (cmake --build <dir> --target table_expand_lua_bench).
add_custom_target(table_expand_lua_bench
  COMMAND luahost ${CMAKE_CURRENT_LIST_DIR}/table_expand/table_expand_bench.lua
  DEPENDS luahost
  USES_TERMINAL)
