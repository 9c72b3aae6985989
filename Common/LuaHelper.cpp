#include "Common/LuaHelper.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "Common/Assert.h"
#include "Common/NGLog.h"

namespace Orvo {

void luaCheckFailed(lua_State* L, const char* file, int line, const char* condition)
{
    reportFailedCheck(file, line, condition);
    luaL_error(L, "lua stack");
    __builtin_unreachable();
}

}  // namespace Orvo

namespace {

// Leaves the box registry `ubox` on the top of the stack, making it when the kind never opened; returns
// its index.
int pushBoxes(lua_State* L, const char* ubox)
{
    if (lua_getfield(L, LUA_REGISTRYINDEX, ubox) != LUA_TTABLE) {
        lua_pop(L, 1);
        LuaHelper::initUBox(L, ubox);
        lua_getfield(L, LUA_REGISTRYINDEX, ubox);
    }
    return lua_gettop(L);
}

// Pushes the holder listing of the box registry at `boxes` (object -> address of the box holding it,
// kept at index 1 of the registry's metatable) and returns true; pushes nil and returns false for a
// kind without one.
bool pushHolders(lua_State* L, int boxes)
{
    lua_getmetatable(L, boxes);
    const bool listed = lua_rawgeti(L, -1, 1) == LUA_TTABLE;
    lua_remove(L, -2);
    return listed;
}

// The box listed as holding `obj` in the listing at `holders`, or null.
void** listedHolder(lua_State* L, int holders, void* obj)
{
    void** box = nullptr;
    if (lua_rawgetp(L, holders, obj) == LUA_TLIGHTUSERDATA)
        box = static_cast<void**>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return box;
}

void unlist(lua_State* L, int table, void* obj)
{
    lua_pushnil(L);
    lua_rawsetp(L, table, obj);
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
    lua_createtable(L, 1, 1);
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
    const int boxes = pushBoxes(L, ubox);
    if (lua_rawgetp(L, boxes, obj) == LUA_TUSERDATA && *static_cast<void**>(lua_touserdata(L, -1)) == obj) {
        lua_remove(L, boxes);
        return;
    }
    lua_settop(L, boxes - 1);
    adopt(L, newBox(L, mt), obj, ubox);
}

void** LuaHelper::newBox(lua_State* L, const char* mt)
{
    void** box = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *box = nullptr;
    luaL_setmetatable(L, mt);
    return box;
}

void LuaHelper::adopt(lua_State* L, void** box, void* obj, const char* ubox)
{
    *box = obj;
    const int top = lua_gettop(L);
    const int boxes = pushBoxes(L, ubox);
    const int holders = boxes + 1;
    if (pushHolders(L, boxes)) {
        // A box that still holds obj without being registered awaits its finalizer: it lets go, and
        // the new box takes obj over (and with it whatever the box owns).
        if (void** previous = listedHolder(L, holders, obj))
            *previous = nullptr;
        lua_pushlightuserdata(L, box);
        lua_rawsetp(L, holders, obj);
    }
    lua_pushvalue(L, top);
    lua_rawsetp(L, boxes, obj);
    lua_settop(L, top);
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
    const int boxes = pushBoxes(L, ubox);
    // A collected box has already left the weak registry; one released by an explicit call has not.
    lua_rawgetp(L, boxes, obj);
    if (lua_rawequal(L, -1, 1))
        unlist(L, boxes, obj);
    lua_pop(L, 1);
    if (pushHolders(L, boxes) && listedHolder(L, boxes + 1, obj) == box)
        unlist(L, boxes + 1, obj);
    lua_settop(L, boxes - 1);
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
    const int boxes = lua_gettop(L);
    // The listing also finds a box that awaits its finalizer, which the registry no longer shows.
    if (pushHolders(L, boxes)) {
        if (void** box = listedHolder(L, boxes + 1, obj)) {
            *box = nullptr;
            unlist(L, boxes + 1, obj);
        }
    }
    if (lua_rawgetp(L, boxes, obj) == LUA_TUSERDATA) {
        void** box = static_cast<void**>(lua_touserdata(L, -1));
        if (*box == obj)
            *box = nullptr;  // a box of a kind that lists nothing
        unlist(L, boxes, obj);
    }
    lua_settop(L, boxes - 1);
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

void LuaHelper::reportFailure(lua_State* L, const char* caller)
{
    printError(L, "[LUA ERROR] %s: %s", caller, lua_tostring(L, -1));
    lua_pop(L, 1);
}

thread_local lua_State* LuaHelper::s_closing = nullptr;

void LuaHelper::closeState(lua_State* L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    lua_State* outer = s_closing;
    s_closing = main;
    lua_close(main);
    s_closing = outer;
}

bool LuaHelper::closingThreadOf(lua_State* L)
{
    if (L == s_closing)
        return true;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    const bool closing = lua_tothread(L, -1) == s_closing;
    lua_pop(L, 1);
    return closing;
}

bool LuaHelper::protectedCall(lua_State* L, int nargs, int nresults, const char* caller)
{
    if (__builtin_expect(isClosing(L), 0)) {
        lua_pop(L, nargs + 1);
        return false;
    }
    const int function = lua_gettop(L) - nargs;
    lua_pushcfunction(L, traceback);
    lua_insert(L, function);
    const int status = lua_pcall(L, nargs, nresults, function);
    lua_remove(L, function);
    if (status == LUA_OK)
        return true;
    reportFailure(L, caller);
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

int LuaHelper::pushHandler(lua_State* L)
{
    lua_pushcfunction(L, traceback);
    return lua_gettop(L);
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
    const bool finalized = lua_getfield(L, -1, "__gc") != LUA_TNIL;
    lua_pop(L, 2);
    initUBox(L, ubox);
    if (finalized) {
        const int boxes = pushBoxes(L, ubox);
        if (!pushHolders(L, boxes)) {
            lua_getmetatable(L, boxes);
            lua_newtable(L);
            lua_rawseti(L, -2, 1);
        }
        lua_settop(L, boxes - 1);
    }
}

void LuaHelper::outOfMemory(lua_State* L)
{
    lua_pushstring(L, kNotEnoughMemory);
    lua_error(L);
    __builtin_unreachable();
}
