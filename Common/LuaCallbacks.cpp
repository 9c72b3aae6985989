/*
 * Native objects reach script callbacks and their bound table through registry references. An
 * operation runs its callbacks inside a frame: opening pushes the message handler and any bound
 * table, and closing returns the stack to the recorded top.
 */
#include "Common/LuaCallbacks.h"

#include "Common/LuaHelper.h"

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
    // Reset even without a state, so a second release does nothing.
    ref = kNoRef;
}

}  // namespace LuaCallbacks

void BoundTable::bind(lua_State* L, int index)
{
    lua_pushvalue(L, index);
    m_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

CallbackFrame openCallbackFrame(lua_State* L, const BoundTable& table)
{
    CallbackFrame frame;
    frame.top = lua_gettop(L);
    frame.handler = LuaHelper::pushHandler(L);
    if (table.isBound()) {
        table.push(L);
        // Left at 0 when nothing is bound.
        frame.table = lua_gettop(L);
    }
    return frame;
}

void closeCallbackFrame(lua_State* L, const CallbackFrame& frame)
{
    // Also drops whatever the callbacks left above the frame.
    lua_settop(L, frame.top);
}
