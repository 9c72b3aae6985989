# luahost: runs a Lua script the way a game server's state would, with every script module of the
# library preloaded. The script tests and benchmarks run through it.
add_executable(luahost ${CMAKE_CURRENT_LIST_DIR}/luahost/Main.cpp ${CMAKE_CURRENT_LIST_DIR}/luahost/HostDatabase.cpp)
target_link_libraries(luahost PRIVATE common)
