# The arena example under growing load (bench/arena/run.sh): run it with
# cmake --build <dir> --target arena_bench.
add_custom_target(arena_bench
  COMMAND ${CMAKE_COMMAND} -E env ARENA_BUILD_DIR=${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_LIST_DIR}/arena/run.sh
  DEPENDS arena arenabots arena_data scribehall
  USES_TERMINAL)
