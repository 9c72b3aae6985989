#include "Common/LuaModules.h"

extern "C" {
int luaopen_WorldPacket(lua_State* L);
int luaopen_stdstring(lua_State* L);
int luaopen_skiplist_int_int(lua_State* L);
int luaopen_skiplist_int_str(lua_State* L);
int luaopen_query_result(lua_State* L);
int luaopen_db(lua_State* L);
int luaopen_cbehavior(lua_State* L);
int luaopen_table_expand(lua_State* L);
int luaopen_cfsm(lua_State* L);
int luaopen_profiler(lua_State* L);
}

const luaL_Reg kLuaModules[] = {
    {"WorldPacket", luaopen_WorldPacket},
    {"stdstring", luaopen_stdstring},
    {"skiplist_int_int", luaopen_skiplist_int_int},
    {"skiplist_int_str", luaopen_skiplist_int_str},
    {"query_result", luaopen_query_result},
    {"db", luaopen_db},
    {"cbehavior", luaopen_cbehavior},
    {"table_expand", luaopen_table_expand},
    {"cfsm", luaopen_cfsm},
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
