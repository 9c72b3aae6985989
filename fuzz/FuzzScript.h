#pragma once
// A Lua state for the script targets, made as a game server makes its worker's state: the standard
// libraries, every module of the library preloaded, the state set for the behaviour trees and machines and
// in the thread slots. Its allocator is the C library heap, so the sanitizer sees every object of the
// state (the library's boxes included), under a budget of 256 MiB: a script asking for more meets Lua's
// memory error, as under a server's memory limit, instead of exhausting the machine.

#include <lua.hpp>

namespace fuzz {

lua_State* openScriptState();
// Closes the state and clears what openScriptState set.
void closeScriptState(lua_State* L);

// Opens the module as require does and keeps it in the global of its name.
void requireModule(lua_State* L, const char* name);

}  // namespace fuzz
