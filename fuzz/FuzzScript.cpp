/*
 * Builds and tears down the Lua state used by the script targets. openScriptState starts the
 * runtime singletons, makes the state over a counting allocator, and registers it with BevTask and
 * the thread slot. closeScriptState undoes those registrations around lua_close. The byte count is
 * one file-level variable, so a state must be closed before the next one is opened.
 */
#include "fuzz/FuzzScript.h"

#include <stdlib.h>

#include "Common/BehaviorTree/BevTask.h"
#include "Common/LuaModules.h"
#include "Common/Tls.h"
#include "fuzz/FuzzSupport.h"

namespace fuzz {

namespace {

// Bytes held by the state; one state at a time.
size_t s_held = 0;
const size_t kBudget = 256u << 20;

// Lua's allocation function over the C library heap, refusing what would pass the budget.
void* boundedAlloc(void*, void* block, size_t oldSize, size_t newSize)
{
    // For a new block Lua passes a type tag in oldSize, not a size, so it counts as zero.
    if (block == nullptr)
        oldSize = 0;
    if (newSize == 0) {
        free(block);
        s_held -= oldSize;
        return nullptr;
    }
    // Compared against the room left so nothing overflows: with 100 bytes left, growing a block
    // from 40 to 200 bytes is refused, while shrinks always pass.
    if (newSize > oldSize && newSize - oldSize > kBudget - s_held)
        return nullptr;
    void* grown = realloc(block, newSize);
    if (grown != nullptr)
        s_held = s_held - oldSize + newSize;
    return grown;
}

// Reached on an error outside any protected call; fail aborts, so the fuzzer keeps the input along
// with Lua's message.
int panic(lua_State* L)
{
    fail(__FILE__, __LINE__, lua_tostring(L, -1));
}

}  // namespace

lua_State* openScriptState()
{
    startRuntime();
    lua_State* L = lua_newstate(boundedAlloc, nullptr);
    if (L == nullptr)
        abort();
    lua_atpanic(L, panic);
    luaL_openlibs(L);
    preloadLuaModules(L);
    BevTask::setLuaState(L);
    sTLS.SetThreadLuaState(L);
    return L;
}

void closeScriptState(lua_State* L)
{
    sTLS.SetThreadGetLuaStringFuncIndex(nullptr);
    lua_close(L);
    sTLS.SetThreadLuaState(nullptr);
    BevTask::setLuaState(nullptr);
}

void requireModule(lua_State* L, const char* name)
{
    lua_getglobal(L, "require");
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    lua_setglobal(L, name);
}

}  // namespace fuzz
