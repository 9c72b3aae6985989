#include "Common/LuaTableLayout.h"

#include <stdio.h>

#include <atomic>

#include "Common/NGLog.h"

namespace LuaTableLayout {

namespace {

enum { kUnchecked, kMatches, kDiffers };
std::atomic<int> g_layout(kUnchecked);

// Reads back a table built through the API: sizes, an integer slot, a string-keyed node and the
// metatable must all sit where the declarations say.
bool layoutMatches(lua_State* L)
{
    lua_createtable(L, 8, 4);
    const Table* t = toTable(L, -1);
    lua_pushinteger(L, 42);
    lua_rawseti(L, -2, 1);
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "k");
    lua_createtable(L, 0, 0);
    const void* metatable = lua_topointer(L, -1);
    lua_setmetatable(L, -2);

    bool matches = t->tt == LUA_TTABLE && t->sizearray == 8 && t->lsizenode == 2 && t->array != nullptr &&
                   t->node != nullptr && t->metatable == metatable && t->array[0].tt == kIntegerTag &&
                   t->array[0].value.i == 42 && t->array[1].tt == kNilTag;
    // Inserting the one key into a free main position leaves lastfree at the end of the nodes.
    matches = matches && t->lastfree == t->node + 4;
    int stringKeys = 0;
    for (int n = 0; matches && n < 4; ++n) {
        const Node& node = t->node[n];
        if (node.key.nk.tt == kShortStringTag && node.value.tt == LUA_TBOOLEAN && node.value.value.b == 1)
            ++stringKeys;
    }
    lua_pop(L, 1);
    return matches && stringKeys == 1;
}

}  // namespace

bool verifiedIn(lua_State* L)
{
    int state = g_layout.load(std::memory_order_relaxed);
    if (state == kUnchecked) {
        state = layoutMatches(L) ? kMatches : kDiffers;
        if (state == kDiffers) {
            if (CLog::getSingletonPtr() != nullptr)
                sLog.Error("LuaTable", "the script engine's table layout is not the expected Lua 5.3 one");
            else
                fprintf(stderr, "the script engine's table layout is not the expected Lua 5.3 one\n");
        }
        g_layout.store(state, std::memory_order_relaxed);
    }
    return state == kMatches;
}

}  // namespace LuaTableLayout
