# Behaviour trees from scripts: the cbehavior module against the same tree written in plain Lua, run
# through luahost (cmake --build <dir> --target behavior_lua_bench).
add_custom_target(behavior_lua_bench
  COMMAND luahost ${CMAKE_CURRENT_LIST_DIR}/behavior/behavior_bench.lua
  DEPENDS luahost
  USES_TERMINAL)
