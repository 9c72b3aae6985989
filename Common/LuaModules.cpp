#include "Common/LuaModules.h"

extern "C" {
int luaopen_WorldPacket(lua_State* L);
int luaopen_stdstring(lua_State* L);
int luaopen_skiplist_int_int(lua_State* L);
int luaopen_skiplist_int_str(lua_State* L);
int luaopen_profiler(lua_State* L);
}

const luaL_Reg kLuaModules[] = {
    {"WorldPacket", luaopen_WorldPacket},
    {"stdstring", luaopen_stdstring},
    {"skiplist_int_int", luaopen_skiplist_int_int},
    {"skiplist_int_str", luaopen_skiplist_int_str},
    {"profiler", luaopen_profiler},
    {nullptr, nullptr},
};

void preloadLuaModules(lua_State* L)
{
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    for (const luaL_Reg* module = kLuaModules; module->name != nullptr; ++module) {
        lua_pushcfunction(L, module->func);
        lua_setfield(L, -2, module->name);
    }
    lua_pop(L, 1);
}
