# The script tests once more with their state on the script allocator (luahost --alloc=lua): every
# binding's objects, strings and tables then live in LuaAllocator pages, and the tracker's exit report
# tells whether the allocator handed every page back.
file(GLOB LUAALLOC_TEST_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lua/*.lua)
foreach(script ${LUAALLOC_TEST_SCRIPTS})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME luaalloc_${name} COMMAND luahost --alloc=lua ${script} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(luaalloc_${name} PROPERTIES
    TIMEOUT 120
    ENVIRONMENT "LUA_PATH=${CMAKE_CURRENT_SOURCE_DIR}/lua/lib/?.lua\;\;"
    FAIL_REGULAR_EXPRESSION "Detected memory leaks")
  # A script that needs a service (the database tests) gets the same fixture and settings.
  get_test_property(lua_${name} FIXTURES_REQUIRED fixtures)
  if(fixtures)
    get_test_property(lua_${name} ENVIRONMENT environment)
    get_test_property(lua_${name} RESOURCE_LOCK lock)
    set_tests_properties(luaalloc_${name} PROPERTIES
      FIXTURES_REQUIRED "${fixtures}" RESOURCE_LOCK "${lock}" ENVIRONMENT "${environment}")
  endif()
endforeach()
