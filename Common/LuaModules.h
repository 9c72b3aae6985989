#pragma once
// The library's script modules, listed once. A host preloads them all into a state, so that scripts
// open each with require("<name>"), the name after "luaopen_".

#include <lua.hpp>

// Every module of the library; the list ends with {nullptr, nullptr} as luaL_Reg lists do.
extern const luaL_Reg kLuaModules[];

// Puts every module of kLuaModules into package.preload of L.
void preloadLuaModules(lua_State* L);
