#include "Common/LuaCallbacks.h"

namespace LuaCallbacks {

int32_t refFunction(lua_State* L, int index)
{
    if (!lua_isfunction(L, index))
        return kNoRef;
    lua_pushvalue(L, index);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

void release(lua_State* L, int32_t& ref)
{
    if (ref != kNoRef && L != nullptr)
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
    ref = kNoRef;
}

}  // namespace LuaCallbacks

void BoundTable::bind(lua_State* L, int index)
{
    lua_pushvalue(L, index);
    m_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}
