# The profiler module's cost per call against an unprofiled run and a Lua debug.sethook profiler:
#   cmake --build <dir> --target bench_profiler
add_custom_target(bench_profiler
  COMMAND luahost ${CMAKE_CURRENT_LIST_DIR}/profiler/profiler_bench.lua
  DEPENDS luahost
  USES_TERMINAL
  COMMENT "Profiler cost per call")
