# Script tests: every tests/lua/*.lua is one CTest test, run by luahost with the library's modules
# preloaded. Shared test helpers live in tests/lua/lib/ (on the scripts' LUA_PATH), not run by themselves.
file(GLOB LUA_TEST_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lua/*.lua)
foreach(script ${LUA_TEST_SCRIPTS})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME lua_${name} COMMAND luahost ${script} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(lua_${name} PROPERTIES
    TIMEOUT 120
    ENVIRONMENT "LUA_PATH=${CMAKE_CURRENT_SOURCE_DIR}/lua/lib/?.lua\;\;"
    FAIL_REGULAR_EXPRESSION "Detected memory leaks")
endforeach()
