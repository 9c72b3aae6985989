# The arena example end to end: 50 bots for 10 seconds against the server with its own private
# MariaDB and log center (scripts/arena.sh), then the checks of tests/arena/check.py.
add_test(NAME arena_end_to_end COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/arena/arena_test.sh)
set_tests_properties(arena_end_to_end PROPERTIES
  TIMEOUT 180
  ENVIRONMENT "ARENA_BUILD_DIR=${CMAKE_BINARY_DIR}")
