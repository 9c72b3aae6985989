# The script allocator against Lua's own allocator and implStdLuaAlloc, one luahost process per run:
#   cmake --build <dir> --target bench_luaalloc
add_custom_target(bench_luaalloc
  COMMAND luahost ${CMAKE_CURRENT_LIST_DIR}/luaalloc/run.lua 5
  DEPENDS luahost
  USES_TERMINAL
  COMMENT "LuaAlloc against Lua's own allocator")
