#pragma once
// What native objects that call script functions back keep (behaviour tree nodes and tasks, state
// machine states and tasks): registry references to those functions, the table a task is bound to, and
// the frame an operation of a task puts on the stack once for all the callbacks it runs.
//
// References live in the registry of the script state that made them. kNoRef (-1, LUA_REFNIL) means
// none: luaL_unref ignores it and lua_rawgeti pushes nil for it. Used only on the thread of that state.

#include <stdint.h>

#include <lua.hpp>

namespace LuaCallbacks {

const int32_t kNoRef = LUA_REFNIL;

// A registry reference to the value at `index` when it is a function; kNoRef for anything else.
int32_t refFunction(lua_State* L, int index);
// Releases `ref` (kNoRef is ignored) and sets it to kNoRef. Nothing without a state (after the host
// closed it, its registry is gone with it).
void release(lua_State* L, int32_t& ref);

}  // namespace LuaCallbacks

// The table a task is bound to, held by a registry reference: the first argument of the task's
// callbacks. Not copyable: one reference, one owner.
class BoundTable {
public:
    BoundTable() = default;
    BoundTable(const BoundTable&) = delete;
    BoundTable& operator=(const BoundTable&) = delete;

    bool isBound() const { return m_ref != LuaCallbacks::kNoRef; }
    // References the value at `index`; the caller has checked that it is a table and that nothing is
    // bound yet.
    void bind(lua_State* L, int index);
    void unbind(lua_State* L) { LuaCallbacks::release(L, m_ref); }
    // Pushes the bound table (nil when none).
    void push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, m_ref); }

private:
    int32_t m_ref = LuaCallbacks::kNoRef;
};

// The frame of one operation that runs callbacks: the stack top it found, and the stack indexes of the
// message handler and the bound table it put there for all of them (0: not there).
struct CallbackFrame {
    int top = 0;
    int handler = 0;
    int table = 0;
};

// Opens a frame on L: pushes the message handler (LuaHelper::pushHandler), then the bound table when
// there is one. The caller has made room for both on the stack.
CallbackFrame openCallbackFrame(lua_State* L, const BoundTable& table);
// Takes what the frame pushed off the stack (back to its top).
void closeCallbackFrame(lua_State* L, const CallbackFrame& frame);
