#pragma once
// One run of a behaviour tree for one agent.
//
// BevTask also carries the one script state of the process, m_luaState, which behaviour trees and
// state machines use for every callback and every release of a script reference. The host sets it
// once with setLuaState before any tree, task or state machine is used, and keeps it set until
// after lua_close, because finalizers release references through it.

#include <lua.hpp>

class BevTask {
public:
    static void setLuaState(lua_State* L) { m_luaState = L; }
    static lua_State* getLuaState() { return m_luaState; }

    static lua_State* m_luaState;
};
