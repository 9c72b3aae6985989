#pragma once
// The Lua 5.3 engine's own table representation, declared here because the engine's packages ship no
// internal headers. Only the table helpers (LuaTableExpand) read and write through it.
//
// A table has an array part of `sizearray` value slots and a hash part of 2^`lsizenode` nodes. A table
// without a hash part of its own points at the engine's shared empty node and has a null `lastfree`.
// `lastfree` marks the free nodes: every free node lies before it, and insertion takes the free node
// just below it, so a freshly sized hash part has `lastfree` at the end of the node array.
//
// The sizes are pinned for x86-64 below; whether the running engine really lays tables out like this
// is checked once per process against a real table (verifiedIn) before anything is written through
// these declarations.

#include <stddef.h>

#include <lua.hpp>

static_assert(LUA_VERSION_NUM == 503, "the table layout below is that of Lua 5.3");

namespace LuaTableLayout {

union Value {
    void* gc;
    void* p;
    int b;
    lua_CFunction f;
    lua_Integer i;
    lua_Number n;
};

struct TValue {
    Value value;
    int tt;
};

union TKey {
    struct {
        Value value;
        int tt;
        int next;  // offset of the next node in the collision chain; 0 ends it
    } nk;
    TValue tvk;
};

struct Node {
    TValue value;
    TKey key;
};

struct Table {
    void* next;  // the engine's common object header: next, tt, marked
    unsigned char tt;
    unsigned char marked;
    unsigned char flags;
    unsigned char lsizenode;
    unsigned int sizearray;
    TValue* array;
    Node* node;
    Node* lastfree;
    Table* metatable;
    void* gclist;
};

static_assert(sizeof(TValue) == 16, "TValue layout");
static_assert(sizeof(Node) == 32, "Node layout");
static_assert(sizeof(Table) == 56, "Table layout");
static_assert(offsetof(Table, sizearray) == 12 && offsetof(Table, array) == 16 && offsetof(Table, lastfree) == 32,
              "Table field offsets");

// Type tags as the engine stores them in TValue::tt.
const int kNilTag = LUA_TNIL;
const int kIntegerTag = LUA_TNUMBER | (1 << 4);
const int kShortStringTag = LUA_TSTRING | (1 << 6);  // short-string variant, marked collectable

// The table at `index`, or null when that value is not a table.
inline Table* toTable(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TTABLE)
        return nullptr;
    return static_cast<Table*>(const_cast<void*>(lua_topointer(L, index)));
}

// Whether the table has a hash part of its own (not the shared empty node).
inline bool hasOwnHashPart(const Table* t) { return t->lastfree != nullptr; }
inline size_t hashNodeCount(const Table* t) { return hasOwnHashPart(t) ? size_t(1) << t->lsizenode : 0; }

// True when the engine of L lays tables out as declared here. Checked on the first call of the process
// (it makes and reads back one small table in L), remembered after; a mismatch is reported once on
// the console log.
bool verifiedIn(lua_State* L);

}  // namespace LuaTableLayout
