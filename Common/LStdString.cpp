/*
 * Implements the buffer's fallible growth and number formatting, and the script methods of the
 * module "stdstring". Every script method that grows a buffer first asks TryReserve for the final
 * size through reserveOrRaise. A size the heap cannot serve becomes a "not enough memory" script
 * error, and the append or replace that follows does not need to grow. The module table is given
 * the kind's metatable, whose "__call" makes calling the module the same as new().
 */
#include "Common/LStdString.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <new>

void StdString::AppendNumber(double value)
{
    char text[64];
    // %.20g gives up to 20 significant digits, so 0.1 appends 0.10000000000000000555; 64 bytes
    // hold any such text.
    int length = snprintf(text, sizeof(text), "%.20g", value);
    append(text, static_cast<size_t>(length));
}

bool StdString::TryReserve(size_t total)
{
    // Returns early when the capacity already suffices, so a request for the same or a smaller
    // size never reallocates.
    if (total <= capacity())
        return true;
    // A request at or beyond max_size() is refused before any allocation is tried.
    if (total >= max_size())
        return false;
    try {
        // The reserve runs while this guard lives; a std::bad_alloc from it becomes false, with
        // the buffer unchanged.
        Orvo::FallibleAllocations fallible;
        reserve(total);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool StdString::Replace(unsigned int pos, unsigned int count, const char* text)
{
    // A pos equal to size() is accepted and inserts at the end.
    if (pos > size())
        return false;
    replace(pos, count, text);
    return true;
}

/* ---------------------------------------------------------------------------------------------
 * Script methods. Each one checks its arguments first; nothing it owns is alive when a check raises.
 * ------------------------------------------------------------------------------------------- */

namespace {

// Room for `total` bytes in `ud`, or the script error "not enough memory".
void reserveOrRaise(lua_State* L, StdString* ud, size_t total)
{
    if (!ud->TryReserve(total))
        LuaHelper::outOfMemory(L);
}

int LStdString_new(lua_State* L)
{
    StdString::pushNew(L, [] { return ONEW StdString(); });
    return 1;
}

// A string or a number (as its text) at `index`; null for anything else.
const char* textArgument(lua_State* L, int index, size_t* length)
{
    int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return nullptr;
    // lua_tolstring turns a number argument into a string in its own stack slot, so the argument
    // is a string afterwards.
    return lua_tolstring(L, index, length);
}

int LStdString_assign(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    // Without a second argument nothing changes and nothing is returned; a second argument that is
    // not text raises.
    if (lua_gettop(L) < 2)
        return 0;
    size_t length = 0;
    const char* ptr = textArgument(L, 2, &length);
    LUA_CHECK_TEXT(L, ptr != nullptr, "ptr != __null");
    // Reserving the exact final size first means assign cannot grow the buffer after the memory
    // check.
    reserveOrRaise(L, ud, length);
    ud->Assign(LuaString{ptr, length});
    lua_pushboolean(L, 1);
    return 1;
}

int LStdString_append(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    if (lua_gettop(L) < 2)
        return 0;
    // A userdata must be a buffer; all its bytes, NULs included, are appended.
    if (lua_isuserdata(L, 2)) {
        StdString* str = StdString::check(L, 2);
        LUA_CHECK_TEXT(L, str != nullptr, "str != __null");
        reserveOrRaise(L, ud, ud->size() + str->size());
        ud->append(*str);
    } else {
        size_t length = 0;
        const char* ptr = textArgument(L, 2, &length);
        LUA_CHECK_TEXT(L, ptr != nullptr, "ptr != __null");
        reserveOrRaise(L, ud, ud->size() + length);
        ud->Append(LuaString{ptr, length});
    }
    lua_pushboolean(L, 1);
    return 1;
}

int LStdString_appendNumber(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    // Only numbers are appended; anything else returns nothing and changes nothing.
    if (lua_gettop(L) < 2 || lua_type(L, 2) != LUA_TNUMBER)
        return 0;
    // 64 bytes cover both the %ld text of an integer and the %.20g text of a float.
    reserveOrRaise(L, ud, ud->size() + 64);
    if (lua_isinteger(L, 2)) {
        char text[32];
        int length = snprintf(text, sizeof(text), "%ld", static_cast<long>(lua_tointeger(L, 2)));
        ud->append(text, static_cast<size_t>(length));
    } else {
        ud->AppendNumber(lua_tonumber(L, 2));
    }
    lua_pushboolean(L, 1);
    return 1;
}

int LStdString_appendUInt64(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    if (lua_gettop(L) < 2 || !lua_isinteger(L, 2))
        return 0;
    reserveOrRaise(L, ud, ud->size() + 32);
    char text[32];
    // A negative integer prints as its unsigned long value.
    int length = snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(lua_tointeger(L, 2)));
    ud->append(text, static_cast<size_t>(length));
    lua_pushboolean(L, 1);
    return 1;
}

// A start beyond the end or a negative start or count changes nothing and returns no value; a count
// running past the end is cut there.
int LStdString_replace(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    if (lua_gettop(L) < 4 || lua_type(L, 2) != LUA_TNUMBER || lua_type(L, 3) != LUA_TNUMBER)
        return 0;
    int textType = lua_type(L, 4);
    if (textType != LUA_TSTRING && textType != LUA_TNUMBER)
        return 0;
    lua_Integer pos = lua_tointeger(L, 2);
    lua_Integer count = lua_tointeger(L, 3);
    if (pos < 0 || count < 0 || static_cast<size_t>(pos) > ud->size())
        return 0;
    // The text is taken up to its first NUL, both for the reserve size and for replace.
    const char* text = lua_tostring(L, 4);
    const lua_Integer widest = 0xFFFFFFFF;
    // count is capped at 0xFFFFFFFF and then at what lies after pos: with size 10, pos 8 and count
    // 5, 2 bytes are removed, and with text "abc" the buffer is reserved for 11 bytes and ends at
    // 11.
    const size_t cut = static_cast<size_t>(count < widest ? count : widest);
    const size_t removed = cut < ud->size() - static_cast<size_t>(pos) ? cut : ud->size() - static_cast<size_t>(pos);
    reserveOrRaise(L, ud, ud->size() - removed + strlen(text));
    ud->replace(static_cast<size_t>(pos), cut, text);
    lua_pushboolean(L, 1);
    return 1;
}

int LStdString_c_str(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    // Pushes every byte, NULs included, as one script string.
    lua_pushlstring(L, ud->data(), ud->size());
    return 1;
}

int LStdString_size(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    lua_pushinteger(L, static_cast<lua_Integer>(ud->size()));
    return 1;
}

int LStdString_capacity(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    lua_pushinteger(L, static_cast<lua_Integer>(ud->capacity()));
    return 1;
}

int LStdString_clear(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    // Keeps the storage, unlike clearMemory.
    ud->clear();
    return 0;
}

int LStdString_clearMemory(lua_State* L)
{
    StdString* ud = StdString::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    ud->ClearMemory();
    return 0;
}

// Both "new" and "__call" create a buffer; "__call" lets the module table itself be called,
// because luaopen_stdstring gives it this metatable.
const luaL_Reg kMethods[] = {
    {"new", LStdString_new},
    {"__call", LStdString_new},
    {"assign", LStdString_assign},
    {"append", LStdString_append},
    {"appendNumber", LStdString_appendNumber},
    {"appendUInt64", LStdString_appendUInt64},
    {"replace", LStdString_replace},
    {"c_str", LStdString_c_str},
    {"size", LStdString_size},
    {"capacity", LStdString_capacity},
    {"clear", LStdString_clear},
    {"clearMemory", LStdString_clearMemory},
    {"__gc", StdString::collect},
    {nullptr, nullptr},
};

const luaL_Reg kModule[] = {
    {"new", LStdString_new},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_stdstring(lua_State* L)
{
    StdString::open(L, kMethods);
    luaL_newlib(L, kModule);
    luaL_setmetatable(L, LuaKind<StdString>::metatable);
    return 1;
}
