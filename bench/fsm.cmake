# State machines: fsm_lua_bench runs the script binding (cfsm) against a state machine written in Lua
# through luahost (cmake --build <dir> --target fsm_lua_bench).
add_custom_target(fsm_lua_bench
  COMMAND luahost ${CMAKE_CURRENT_LIST_DIR}/fsm/fsm_bench.lua
  DEPENDS luahost
  USES_TERMINAL)
