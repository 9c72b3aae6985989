/*
 * Puts each module opener of the library into package.preload under its require name, so Lua's
 * require calls an opener only when a script first asks for that module.
 */
#include "Common/LuaModules.h"

// Every opener comes from its module's header, so the list cannot drift from the declarations.
#include "Common/BehaviorTree/BevTreeL.h"
#include "Common/Database/LQueryResult.h"
#include "Common/Fsm/FsmStateGraphL.h"
#include "Common/LSkipList_int_int.h"
#include "Common/LSkipList_int_str.h"
#include "Common/LStdString.h"
#include "Common/LWorldPacket.h"
#include "Common/LuaTableExpand.h"
#include "Common/Profiler/profiler_binding.h"

// Each name becomes a key of package.preload, so two entries with one name would leave only the
// later opener.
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
    // luaL_getsubtable makes the registry's preload table if it is absent and leaves it on top, so
    // this also works before the package library is opened.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    for (const luaL_Reg* module = kLuaModules; module->name != nullptr; ++module) {
        lua_pushcfunction(L, module->func);
        lua_setfield(L, -2, module->name);
    }
    // Pops the preload table, which leaves the stack as it was on entry.
    lua_pop(L, 1);
}
