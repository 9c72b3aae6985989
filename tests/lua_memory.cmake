# A script that asks for too much gets a script error on every allocator, and its state goes on. Each
# (allocator x request) runs a child luahost (run-request.sh), once in an address space bounded with
# prlimit and once under luahost's own --max-memory. Buffers and packets keep their bytes outside
# Lua's allocator, so only the address-space table has them.
set(LUA_MEMORY_DIR ${CMAKE_CURRENT_SOURCE_DIR}/lua_memory)
set(LUA_MEMORY_REQUESTS "string.rep" "table.new" "growing table" "growing string buffer" "large packet")
set(LUA_MEMORY_LIMITED_REQUESTS "string.rep" "table.new" "growing table")
foreach(alloc default lua std)
  if(alloc STREQUAL "default")
    set(option "")
  else()
    set(option "--alloc=${alloc}")
  endif()
  foreach(request ${LUA_MEMORY_REQUESTS})
    string(REPLACE " " "_" id "${request}")
    string(REPLACE "." "_" id "${id}")
    add_test(NAME lua_memory_space_${alloc}_${id}
             COMMAND ${LUA_MEMORY_DIR}/run-request.sh $<TARGET_FILE:luahost> 268435456 "${request}" ${option})
    list(FIND LUA_MEMORY_LIMITED_REQUESTS "${request}" limited)
    if(limited GREATER -1)
      add_test(NAME lua_memory_limit_${alloc}_${id}
               COMMAND ${LUA_MEMORY_DIR}/run-request.sh $<TARGET_FILE:luahost> - "${request}" ${option} --max-memory=32)
    endif()
  endforeach()
  add_test(NAME lua_memory_runtime_${alloc} COMMAND luahost ${option} --max-memory=64 ${LUA_MEMORY_DIR}/runtime_limit.lua)
  set_tests_properties(lua_memory_runtime_${alloc} PROPERTIES FAIL_REGULAR_EXPRESSION "Detected memory leaks")
endforeach()
