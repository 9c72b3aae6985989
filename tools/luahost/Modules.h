#pragma once
// The script modules of the library that the host preloads, each under the name after "luaopen_".

#include <stddef.h>

#include <lua.hpp>

struct LuaHostModule {
    const char* name;
    lua_CFunction open;
};

extern const LuaHostModule kLuaHostModules[];
extern const size_t kLuaHostModuleCount;
