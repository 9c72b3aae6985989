#include "Common/Profiler/profiler_binding.h"

#include <string.h>

#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Profiler/profiler_clock.h"
#include "Common/Profiler/profiler_core.h"

namespace {

// Registry keys: the running profiler's session, and the os.exit it replaced.
char profstate_id;
char exit_id;

const char kOpenFailed[] = "ScriptProfiler error: output file could not be opened!";

// One started profiler of a state, in a box the registry holds while it runs; collecting the box
// closes the file, if it was opened.
struct ProfilerSession : Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
    ~ProfilerSession() { core.close(); }

    ProfilerCore core{};
    lua_Hook savedHook;  // the starting thread's hook before the start
    int savedMask;
    int savedCount;
    int threadsRef;          // weak-keyed table of every thread the hook ran on
    lua_State* lastThread;   // the thread of the previous event, already in that table
};

}  // namespace

LUA_KIND(ProfilerSession, "profiler_session");

namespace {

ProfilerSession* runningSession(lua_State* L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &profstate_id);
    // Only a session box is ever stored there; one whose session was collected holds null.
    void** box = static_cast<void**>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return box != nullptr ? static_cast<ProfilerSession*>(*box) : nullptr;
}

void noteThread(lua_State* L, ProfilerSession* session)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, session->threadsRef);
    lua_pushthread(L);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    session->lastThread = L;
}

void profilerHook(lua_State* L, lua_Debug* ar)
{
    ProfilerSession* session = runningSession(L);
    if (session == nullptr) {
        // Left on a coroutine that outlived its profiler.
        lua_sethook(L, nullptr, 0, 0);
        return;
    }
    ProfilerCore& core = session->core;
    const int64_t now = core.beginEvent();
    if (L != session->lastThread)
        noteThread(L, session);
    if (ar->event == LUA_HOOKRET) {
        lua_getinfo(L, "f", ar);
        core.leave(now, lua_topointer(L, -1), L);
    } else {
        int64_t currentLine = -1;
        lua_Debug caller;
        if (lua_getstack(L, 1, &caller) && lua_getinfo(L, "l", &caller))
            currentLine = caller.currentline;
        lua_getinfo(L, "nSft", ar);
        const ProfilerCall call = {lua_topointer(L, -1), L, ar->name, ar->source,
                                   ar->linedefined, currentLine, ar->istailcall != 0};
        core.enter(now, call);
    }
    lua_pop(L, 1);
    core.endEvent();
}

// Pushes the global os table (raw access) and returns true; pushes nothing when there is none.
bool pushOsTable(lua_State* L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(L, "os");
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_istable(L, -1))
        return true;
    lua_pop(L, 1);
    return false;
}

int profiler_exit(lua_State* L);

bool exitIsOurs(lua_State* L, int osTable)
{
    lua_pushliteral(L, "exit");
    lua_rawget(L, osTable);
    bool ours = lua_tocfunction(L, -1) == profiler_exit;
    lua_pop(L, 1);
    return ours;
}

void replaceExit(lua_State* L)
{
    if (!pushOsTable(L))
        return;
    const int os = lua_gettop(L);
    if (!exitIsOurs(L, os)) {
        lua_pushliteral(L, "exit");
        lua_rawget(L, os);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &exit_id);
    }
    lua_pushliteral(L, "exit");
    lua_pushcfunction(L, profiler_exit);
    lua_rawset(L, os);
    lua_pop(L, 1);
}

// Puts the saved os.exit back unless a script has replaced the profiler's meanwhile. The saved one
// stays in the registry for anybody still holding the profiler's function.
void restoreExit(lua_State* L)
{
    if (!pushOsTable(L))
        return;
    const int os = lua_gettop(L);
    if (exitIsOurs(L, os)) {
        lua_pushliteral(L, "exit");
        lua_rawgetp(L, LUA_REGISTRYINDEX, &exit_id);
        lua_rawset(L, os);
    }
    lua_pop(L, 1);
}

void restoreHooks(lua_State* L, ProfilerSession* session)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, session->threadsRef);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        lua_pop(L, 1);
        lua_State* thread = lua_tothread(L, -1);
        if (thread != nullptr && lua_gethook(thread) == profilerHook)
            lua_sethook(thread, session->savedHook, session->savedMask, session->savedCount);
    }
    lua_pop(L, 1);
    if (lua_gethook(L) == profilerHook)
        lua_sethook(L, session->savedHook, session->savedMask, session->savedCount);
}

// Stops the state's profiler: false when none runs.
bool stopSession(lua_State* L)
{
    ProfilerSession* session = runningSession(L);
    if (session == nullptr) {
        if (lua_gethook(L) == profilerHook)
            lua_sethook(L, nullptr, 0, 0);
        return false;
    }
    restoreHooks(L, session);
    session->core.close();
    luaL_unref(L, LUA_REGISTRYINDEX, session->threadsRef);
    session->threadsRef = LUA_NOREF;
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &profstate_id);
    restoreExit(L);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------------------------------

int profiler_start(lua_State* L)
{
    size_t nameLength = 0;
    const char* name = luaL_optlstring(L, 1, nullptr, &nameLength);
    luaL_argcheck(L, name == nullptr || strlen(name) == nameLength, 1, "file name contains a zero byte");
    lua_Integer interval = luaL_optinteger(L, 2, 0);
    if (interval < 0)
        interval = 0;
    if (interval > kProfilerMaxInterval)
        interval = kProfilerMaxInterval;

    InitCounter();
    stopSession(L);
    ProfilerSession* session = nullptr;
    LuaBox<ProfilerSession>::pushNew(L, [&session] { return session = ONEW ProfilerSession(); });
    lua_createtable(L, 0, 1);  // the threads the hook runs on: weak keys, its own metatable
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -2);
    const int fd = ProfilerCore::openOutput(name);
    if (fd < 0)
        return luaL_error(L, "%s", kOpenFailed);

    // From here on the session owns the file, and its "__gc" closes it should anything below fail.
    session->core.open(fd, static_cast<int32_t>(interval));
    session->threadsRef = LUA_NOREF;
    session->lastThread = nullptr;
    session->threadsRef = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_Hook previous = lua_gethook(L);
    session->savedHook = previous == profilerHook ? nullptr : previous;
    session->savedMask = session->savedHook != nullptr ? lua_gethookmask(L) : 0;
    session->savedCount = session->savedHook != nullptr ? lua_gethookcount(L) : 0;
    lua_rawsetp(L, LUA_REGISTRYINDEX, &profstate_id);
    noteThread(L, session);
    replaceExit(L);
    lua_sethook(L, profilerHook, LUA_MASKCALL | LUA_MASKRET, 0);

    // The first record stands for this very call: it carries the identity of "start", so the return
    // from "start" that the hook sees next ends it, and what the script calls after runs at level 0.
    lua_Debug self;
    const void* startFunction = nullptr;
    if (lua_getstack(L, 0, &self) && lua_getinfo(L, "f", &self)) {
        startFunction = lua_topointer(L, -1);
        lua_pop(L, 1);
    }
    const ProfilerCall init = {startFunction, L, "profiler_init", "(C)", -1, -1, false};
    session->core.enter(session->core.beginEvent(), init);
    session->core.endEvent();
    lua_pushboolean(L, 1);
    return 1;
}

int profiler_stop(lua_State* L)
{
    lua_pushboolean(L, stopSession(L));
    return 1;
}

int profiler_pause(lua_State* L)
{
    if (ProfilerSession* session = runningSession(L))
        session->core.pause();
    return 0;
}

int profiler_resume(lua_State* L)
{
    if (ProfilerSession* session = runningSession(L))
        session->core.resume();
    return 0;
}

// Installed as os.exit while profiling: stops the profiler, writing the lines of all open calls, then
// hands every argument to the os.exit it replaced.
int profiler_exit(lua_State* L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &exit_id);
    lua_insert(L, 1);
    stopSession(L);
    if (!lua_isfunction(L, 1))
        return 0;
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

}  // namespace

extern "C" int luaopen_profiler(lua_State* L)
{
    static const luaL_Reg functions[] = {
        {"start", profiler_start},
        {"stop", profiler_stop},
        {"pause", profiler_pause},
        {"resume", profiler_resume},
        {nullptr, nullptr},
    };
    luaL_checkversion(L);
    static const luaL_Reg sessionMethods[] = {
        {"__gc", LuaBox<ProfilerSession>::collect},
        {nullptr, nullptr},
    };
    LuaBox<ProfilerSession>::open(L, sessionMethods);
    luaL_newlib(L, functions);
    lua_pushliteral(L, "Copyright (C) the Orvo server developers");
    lua_setfield(L, -2, "_COPYRIGHT");
    lua_pushliteral(L, "ScriptProfiler times the function calls of a Lua program to help find its bottlenecks.");
    lua_setfield(L, -2, "_DESCRIPTION");
    lua_pushliteral(L, "ScriptProfiler");
    lua_setfield(L, -2, "_NAME");
    lua_pushliteral(L, "2.0.1");
    lua_setfield(L, -2, "_VERSION");
    return 1;
}
