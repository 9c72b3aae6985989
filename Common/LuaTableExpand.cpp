#include "Common/LuaTableExpand.h"

#include <limits.h>

#include "Common/LuaTableLayout.h"

using LuaTableLayout::Table;

namespace {

// ---------------------------------------------------------------------------------------------------
// Clearing
// ---------------------------------------------------------------------------------------------------

void clearInPlace(Table* t)
{
    for (unsigned int i = 0; i < t->sizearray; ++i)
        t->array[i].tt = LuaTableLayout::kNilTag;
    if (!LuaTableLayout::hasOwnHashPart(t))
        return;
    const size_t nodes = LuaTableLayout::hashNodeCount(t);
    for (size_t n = 0; n < nodes; ++n) {
        LuaTableLayout::Node& node = t->node[n];
        node.value.tt = LuaTableLayout::kNilTag;
        node.key.nk.tt = LuaTableLayout::kNilTag;
        node.key.nk.next = 0;
    }
    // Every node is free again. Left where it was, lastfree would make the next insertions that
    // collide find no free node below it and grow the table, although it is empty.
    t->lastfree = t->node + nodes;
}

// The same result through the API, for an engine whose layout is not the expected one. Setting a
// present field to nil during a traversal is allowed and never allocates.
void clearThroughApi(lua_State* L, int index)
{
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, index);
    }
}

// ---------------------------------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------------------------------

int clampCount(lua_Integer n)
{
    if (n < 0)
        return 0;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// A count argument of "new": a number with an integer value, else 0.
int strictCount(lua_State* L, int index)
{
    int isInteger = 0;
    const lua_Integer n = lua_type(L, index) == LUA_TNUMBER ? lua_tointegerx(L, index, &isInteger) : 0;
    return isInteger ? clampCount(n) : 0;
}

// A count argument of the weak constructors: the engine's integer conversion, else 0.
int convertedCount(lua_State* L, int index)
{
    return clampCount(lua_tointeger(L, index));
}

int tableNew(lua_State* L)
{
    lua_createtable(L, strictCount(L, 1), strictCount(L, 2));
    return 1;
}

int newWeak(lua_State* L, const char* mode)
{
    lua_createtable(L, convertedCount(L, 1), convertedCount(L, 2));
    lua_createtable(L, 0, 1);
    lua_pushstring(L, mode);
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    return 1;
}

int tableWeakK(lua_State* L) { return newWeak(L, "k"); }
int tableWeakV(lua_State* L) { return newWeak(L, "v"); }
int tableWeakKV(lua_State* L) { return newWeak(L, "kv"); }

// ---------------------------------------------------------------------------------------------------
// Working on a table
// ---------------------------------------------------------------------------------------------------

int tableClear(lua_State* L)
{
    if (Table* t = LuaTableLayout::toTable(L, 1))
        clearInPlace(t);
    return 0;
}

int tableInitArrayValue(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TTABLE)
        return 0;
    const lua_Integer v = luaL_optinteger(L, 2, 0);
    Table* t = LuaTableLayout::toTable(L, 1);
    // Integers are not collectable: plain stores need no barrier.
    for (unsigned int i = 0; i < t->sizearray; ++i) {
        t->array[i].value.i = v;
        t->array[i].tt = LuaTableLayout::kIntegerTag;
    }
    return 0;
}

int tableCount(lua_State* L)
{
    if (lua_type(L, 1) != LUA_TTABLE)
        return 0;
    lua_Integer count = 0;
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        lua_pop(L, 1);
        ++count;
    }
    lua_pushinteger(L, count);
    return 1;
}

int tableSize(lua_State* L)
{
    const Table* t = LuaTableLayout::toTable(L, 1);
    if (t == nullptr)
        return 0;
    lua_pushinteger(L, t->sizearray);
    lua_pushinteger(L, static_cast<lua_Integer>(LuaTableLayout::hashNodeCount(t)));
    return 2;
}

}  // namespace

void lua_table_clear(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TTABLE)
        return;
    if (LuaTableLayout::verifiedIn(L))
        clearInPlace(LuaTableLayout::toTable(L, index));
    else
        clearThroughApi(L, lua_absindex(L, index));
}

extern "C" int luaopen_table_expand(lua_State* L)
{
    static const luaL_Reg anyLayout[] = {
        {"new", tableNew},
        {"weakk", tableWeakK},
        {"weakv", tableWeakV},
        {"weakkv", tableWeakKV},
        {"count", tableCount},
        {nullptr, nullptr},
    };
    static const luaL_Reg inPlace[] = {
        {"clear", tableClear},
        {"init_array_value", tableInitArrayValue},
        {"size", tableSize},
        {nullptr, nullptr},
    };
    if (lua_getglobal(L, "table") != LUA_TTABLE)
        return luaL_error(L, "table_expand needs the standard table library opened first");
    luaL_setfuncs(L, anyLayout, 0);
    if (LuaTableLayout::verifiedIn(L))
        luaL_setfuncs(L, inPlace, 0);
    lua_pop(L, 1);
    return 0;
}
