#include "Common/LuaHelper.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "Common/Assert.h"
#include "Common/NGLog.h"

namespace {

// Leaves the box registry `ubox` on the top of the stack, making it when the kind never opened.
void pushBoxes(lua_State* L, const char* ubox)
{
    if (lua_getfield(L, LUA_REGISTRYINDEX, ubox) == LUA_TTABLE)
        return;
    lua_pop(L, 1);
    LuaHelper::initUBox(L, ubox);
    lua_getfield(L, LUA_REGISTRYINDEX, ubox);
}

}  // namespace

int LuaHelper::traceback(lua_State* L)
{
    const char* message = lua_tostring(L, 1);
    if (message == nullptr) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            message = lua_tostring(L, -1);
        else
            message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, message, 1);
    return 1;
}

void LuaHelper::initUBox(lua_State* L, const char* ubox)
{
    if (lua_getfield(L, LUA_REGISTRYINDEX, ubox) == LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, ubox);
}

void LuaHelper::push(lua_State* L, void* obj, const char* mt, const char* ubox)
{
    if (obj == nullptr) {
        lua_pushnil(L);
        return;
    }
    pushBoxes(L, ubox);
    if (lua_rawgetp(L, -1, obj) == LUA_TUSERDATA && *static_cast<void**>(lua_touserdata(L, -1)) == obj) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    void** box = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *box = obj;
    luaL_setmetatable(L, mt);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, -3, obj);
    lua_remove(L, -2);
}

void* LuaHelper::gc(lua_State* L, const char* ubox)
{
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_rawlen(L, 1) < sizeof(void*))
        return nullptr;
    void** box = static_cast<void**>(lua_touserdata(L, 1));
    void* obj = *box;
    if (obj == nullptr)
        return nullptr;
    *box = nullptr;
    // A collected box has already left the weak registry; one released by an explicit call has not.
    pushBoxes(L, ubox);
    lua_rawgetp(L, -1, obj);
    if (lua_rawequal(L, -1, 1)) {
        lua_pushnil(L);
        lua_rawsetp(L, -3, obj);
    }
    lua_pop(L, 2);
    return obj;
}

void LuaHelper::clearUd(lua_State* L, void* obj, const char* ubox)
{
    if (obj == nullptr)
        return;
    if (lua_getfield(L, LUA_REGISTRYINDEX, ubox) != LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    if (lua_rawgetp(L, -1, obj) == LUA_TUSERDATA) {
        void** box = static_cast<void**>(lua_touserdata(L, -1));
        if (*box == obj)
            *box = nullptr;
        lua_pushnil(L);
        lua_rawsetp(L, -3, obj);
    }
    lua_pop(L, 2);
}

void LuaHelper::printError(lua_State*, const char* fmt, ...)
{
    char text[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (CLog::getSingletonPtr() != nullptr) {
        sLog.Error("Lua", "%s", text);
    } else {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
}

bool LuaHelper::pushFunction(lua_State* L, int ref)
{
    if (lua_rawgeti(L, LUA_REGISTRYINDEX, ref) == LUA_TFUNCTION)
        return true;
    lua_pop(L, 1);
    printError(L, "[LUA ERROR] function refid '%d' does not reference a Lua function", ref);
    return false;
}

bool LuaHelper::protectedCall(lua_State* L, int nargs, int nresults, const char* caller)
{
    const int function = lua_gettop(L) - nargs;
    lua_pushcfunction(L, traceback);
    lua_insert(L, function);
    const int status = lua_pcall(L, nargs, nresults, function);
    lua_remove(L, function);
    if (status == LUA_OK)
        return true;
    printError(L, "[LUA ERROR] %s: %s", caller, lua_tostring(L, -1));
    lua_pop(L, 1);
    return false;
}

bool LuaHelper::luaCall(lua_State* L, int nargs, int nresults)
{
    return protectedCall(L, nargs, nresults, "callback");
}

bool LuaHelper::luaRawCall(lua_State* L, int nargs, int nresults)
{
    return protectedCall(L, nargs, nresults, "comparator");
}

// Kinds are checked on every method call. Looking the metatable up by its name hashes and compares
// the name; instead each kind has a process-wide slot number, and the metatable is cached in the
// registry under the integer key kSlotKeyBase - slot, found by one integer lookup. The first lookup in
// a state goes by the name. luaL_ref only makes positive keys, so the two never meet.
namespace {
const lua_Integer kSlotKeyBase = -0x10000;
std::atomic<int> g_kindSlots(0);
}  // namespace

int LuaHelper::newKindSlot()
{
    return g_kindSlots.fetch_add(1) + 1;
}

void* LuaHelper::toObject(lua_State* L, int index, const char* mt, int slot)
{
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return nullptr;
    if (lua_rawgeti(L, LUA_REGISTRYINDEX, kSlotKeyBase - slot) == LUA_TNIL) {
        lua_pop(L, 1);
        if (luaL_getmetatable(L, mt) == LUA_TTABLE) {
            lua_pushvalue(L, -1);
            lua_rawseti(L, LUA_REGISTRYINDEX, kSlotKeyBase - slot);
        }
    }
    const bool kind = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return kind ? *static_cast<void**>(lua_touserdata(L, index)) : nullptr;
}

void LuaHelper::openKind(lua_State* L, const char* mt, const char* ubox, const luaL_Reg* methods)
{
    if (luaL_newmetatable(L, mt)) {
        luaL_setfuncs(L, methods, 0);
        lua_pushvalue(L, -1);
        lua_setfield(L, -2, "__index");
    }
    lua_pop(L, 1);
    initUBox(L, ubox);
}

void LuaHelper::checkFailed(lua_State* L, const char* file, int line, const char* condition)
{
    fprintf(stderr, "\n%s:%i ASSERTION FAILED:\n  %s\n", Orvo::assertSourcePath(file), line, condition);
    fflush(stderr);
    luaL_error(L, "lua stack");
    __builtin_unreachable();
}
