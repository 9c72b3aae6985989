// Script calls on the behaviour-tree, state-machine, ranked-set and table-helper modules: the input is
// a program for the interpreter in scripts_driver.lua, run in one Lua state made as a game server makes
// its worker's. The state's allocator refuses requests past a budget, as a server's memory limit does, so
// that scripts asking for huge tables meet Lua's memory error instead of exhausting the machine.
#include <stdlib.h>

#include "fuzz/FuzzScript.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    lua_State* L = fuzz::openScriptState();
    if (luaL_loadfile(L, FUZZ_SCRIPT_DRIVER) != LUA_OK)
        fuzz::fail(__FILE__, __LINE__, lua_tostring(L, -1));
    lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
    // Errors of the calls are caught by the driver; one here is the driver's own (a memory error).
    lua_pcall(L, 1, 0, 0);
    fuzz::closeScriptState(L);
    return 0;
}
