// luahost: runs one Lua script the way a game server's script state runs.
//
//     luahost [--alloc=lua|std] [--max-memory=MB] [--db-... value]... script.lua [args...]
//
// --alloc=lua runs the state on a LuaAllocator (implLuaAlloc), --alloc=std on implStdLuaAlloc; without
// it the state uses Lua's own allocator. --max-memory bounds the memory the state may hold, in MB, with
// any of the three (Lua's own then behind a LuaLimitedAlloc).
// It creates the runtime singletons the library needs, a Lua 5.3 state with the standard libraries
// (Debian's modules such as cjson load with require), preloads every module of the library under the
// name after "luaopen_" and the module "luahost", installs a string-buffer factory in this thread's
// slot, and runs the script with its arguments in `arg` (arg[0] the script) and as the chunk's `...`.
// Exit status: 0 when the script ran through, 1 with the error and a traceback on standard error when
// it failed, 2 for a wrong command line. --help (or -h) prints the usage and exits 0. At exit the
// tracker's verdict (or its leak list) goes to standard output, the allocator statistics only to
// MemoryLeaks.log.
//
// The module "luahost": set_string_factory(f) makes f (a function) the factory that unpacking M and S
// items calls for each string buffer; set_string_factory(nil) removes it, so those items come out as
// plain strings. memory() returns the bytes the state holds and its limit (nil when it has none);
// set_memory_limit(bytes) sets or changes the limit, nil removes it (an error with Lua's own allocator
// unless luahost runs with --max-memory). db() returns the database connection opened from the --db-* options or LUAHOST_DB_*
// variables (HostDatabase.h), nil without one; it is closed after the script, before the state.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lua.hpp>

#include "Common/BehaviorTree/BevTask.h"
#include "Common/Database/Database.h"
#include "Common/LStdString.h"
#include "Common/LuaAlloc.h"
#include "Common/LuaModules.h"
#include "Common/Memory/MemTracker.h"
#include "Common/NGLog.h"
#include "Common/Threading/FastQueue.h"
#include "Common/Tls.h"
#include "tools/luahost/HostDatabase.h"

namespace {

// The registry reference of this thread's string factory, or -1; TLS keeps a pointer to it.
int32_t g_stringFactory = -1;

int newStringBuffer(lua_State* L)
{
    StdString::pushNew(L, [] { return ONEW StdString(); });
    return 1;
}

void setStringFactory(lua_State* L, int index)
{
    luaL_unref(L, LUA_REGISTRYINDEX, g_stringFactory);
    lua_pushvalue(L, index);
    g_stringFactory = luaL_ref(L, LUA_REGISTRYINDEX);  // -1 (LUA_REFNIL) for nil
}

int luahost_set_string_factory(lua_State* L)
{
    luaL_argcheck(L, lua_isnoneornil(L, 1) || lua_isfunction(L, 1), 1, "function or nil expected");
    lua_settop(L, 1);
    setStringFactory(L, 1);
    return 0;
}

int luahost_memory(lua_State* L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(luaMemoryInUse(L)));
    const size_t limit = luaMemoryLimit(L);
    if (limit == kNoLuaMemoryLimit)
        lua_pushnil(L);
    else
        lua_pushinteger(L, static_cast<lua_Integer>(limit));
    return 2;
}

int luahost_set_memory_limit(lua_State* L)
{
    const lua_Integer bytes = lua_isnoneornil(L, 1) ? -1 : luaL_checkinteger(L, 1);
    luaL_argcheck(L, lua_isnoneornil(L, 1) || bytes >= 0, 1, "a byte count or nil expected");
    luaL_argcheck(L, setLuaMemoryLimit(L, bytes < 0 ? kNoLuaMemoryLimit : static_cast<size_t>(bytes)), 1,
                  "this state's allocator takes no limit");
    return 0;
}

int luaopen_luahost(lua_State* L)
{
    static const luaL_Reg functions[] = {
        {"set_string_factory", luahost_set_string_factory},
        {"memory", luahost_memory},
        {"set_memory_limit", luahost_set_memory_limit},
        {"db", luahost_db},
        {nullptr, nullptr},
    };
    luaL_newlib(L, functions);
    return 1;
}

void preloadModules(lua_State* L)
{
    preloadLuaModules(L);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, luaopen_luahost);
    lua_setfield(L, -2, "luahost");
    lua_pop(L, 1);
}

// Loads and runs the script under a traceback handler; false after reporting the failure.
bool runScript(lua_State* L, int argc, char** argv)
{
    lua_createtable(L, argc - 2, 2);
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");

    lua_pushcfunction(L, LuaHelper::traceback);
    if (luaL_loadfile(L, argv[1]) != LUA_OK) {
        fprintf(stderr, "luahost: %s\n", lua_tostring(L, -1));
        return false;
    }
    luaL_checkstack(L, argc, "too many arguments");
    for (int i = 2; i < argc; ++i)
        lua_pushstring(L, argv[i]);
    if (lua_pcall(L, argc - 2, 0, 1) != LUA_OK) {
        fprintf(stderr, "luahost: %s\n", lua_tostring(L, -1));
        return false;
    }
    return true;
}

// The allocator chosen with --alloc and the limit of --max-memory: consumes those options from argv;
// false for an unknown allocator or a limit that is not a whole number of MB.
struct StateAllocator {
    lua_Alloc function = nullptr;  // null: Lua's own
    LuaAllocator* luaAlloc = nullptr;
    LuaMemoryLimit stdMemory = {0, kNoLuaMemoryLimit};  // the user value of implStdLuaAlloc
    LuaLimitedAlloc limited = {};                       // in front of Lua's own, with --max-memory
    bool hasLimit = false;
    size_t limitBytes = kNoLuaMemoryLimit;

    bool choose(int& argc, char**& argv)
    {
        while (argc >= 2) {
            const char* option = argv[1];
            if (strncmp(option, "--alloc=", 8) == 0) {
                if (!chooseFunction(option + 8))
                    return false;
            } else if (strncmp(option, "--max-memory=", 13) == 0) {
                if (!chooseLimit(option + 13))
                    return false;
            } else {
                return true;
            }
            argv[1] = argv[0];
            ++argv;
            --argc;
        }
        return true;
    }
    bool chooseFunction(const char* name)
    {
        if (strcmp(name, "lua") == 0)
            function = implLuaAlloc;
        else if (strcmp(name, "std") == 0)
            function = implStdLuaAlloc;
        else
            return false;
        return true;
    }
    bool chooseLimit(const char* text)
    {
        char* end = nullptr;
        errno = 0;
        const unsigned long long megabytes = strtoull(text, &end, 10);
        if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || megabytes > (SIZE_MAX >> 20))
            return false;
        hasLimit = true;
        limitBytes = static_cast<size_t>(megabytes) << 20;
        return true;
    }
    lua_State* newState()
    {
        lua_State* L = nullptr;
        if (function == nullptr) {
            L = luaL_newstate();
            if (L != nullptr && hasLimit)
                limitLuaAlloc(L, &limited);
        } else {
            if (function == implLuaAlloc)
                luaAlloc = newLuaAlloc(sizeof(LuaAllocator) + 1);
            L = lua_newstate(function, function == implLuaAlloc ? static_cast<void*>(luaAlloc) : &stdMemory);
            if (L != nullptr)
                lua_atpanic(L, panic);
        }
        if (L != nullptr && hasLimit)
            setLuaMemoryLimit(L, limitBytes);
        return L;
    }
    // What luaL_newstate's states do on an error outside any protected call.
    static int panic(lua_State* L)
    {
        fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
        return 0;
    }
};

const char kUsage[] = "usage: %s [--alloc=lua|std] [--max-memory=MB] [--db-... value]... script.lua [args...]\n";

bool asksForHelp(int argc, char** argv)
{
    return argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

}  // namespace

int main(int argc, char** argv)
{
    Orvo::MemTracker::get()->setStatisticsOnConsole(false);
    if (asksForHelp(argc, argv)) {
        printf(kUsage, argv[0]);
        return 0;
    }
    StateAllocator allocator;
    if (!allocator.choose(argc, argv) || !parseDatabaseOptions(argc, argv) || argc < 2) {
        fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    CLog* log = ONEW CLog();
    Database* database = nullptr;
    if (!openHostDatabase(&database))
        return 1;
    setHostDatabase(database);
    FastQueueNodePool* nodePool = ONEW FastQueueNodePool();
    TLS* tls = ONEW TLS();

    lua_State* L = allocator.newState();
    if (L == nullptr) {
        fprintf(stderr, "luahost: cannot create a Lua state\n");
        return 1;
    }
    luaL_openlibs(L);
    BevTask::setLuaState(L);
    preloadModules(L);

    // The default factory makes plain string buffers; the buffer kind must be open for it.
    luaL_requiref(L, "stdstring", luaopen_stdstring, 0);
    lua_pop(L, 1);
    lua_pushcfunction(L, newStringBuffer);
    setStringFactory(L, -1);
    lua_pop(L, 1);
    tls->SetThreadGetLuaStringFuncIndex(&g_stringFactory);
    tls->SetThreadLuaState(L);

    bool ok = runScript(L, argc, argv);
    fflush(stdout);

    setHostDatabase(nullptr);
    delete database;

    tls->SetThreadGetLuaStringFuncIndex(nullptr);
    tls->SetThreadLuaState(nullptr);
    LuaHelper::closeState(L);
    deleteLuaAlloc(allocator.luaAlloc);
    BevTask::setLuaState(nullptr);
    delete tls;
    delete nodePool;
    delete log;
    return ok ? 0 : 1;
}
