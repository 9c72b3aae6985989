#pragma once
// Table helpers for scripts: luaopen_table_expand adds to the global `table` library
//
//     table.new([narray, nhash])      a table pre-sized for that many array slots and hash entries
//     table.weakk/weakv/weakkv(...)   the same with a fresh metatable whose __mode is "k", "v", "kv"
//     table.clear(t)                  empties t in place, keeping both parts' allocations
//     table.init_array_value(t [, v]) sets every slot of t's array part to the integer v (default 0)
//     table.count(t)                  the number of key/value pairs
//     table.size(t)                   the array part's slot count and the hash part's node count
//
// and lua_table_clear gives native code the same in-place clear.
//
// Counts given to the constructors are clamped to [0, INT_MAX]; "new" takes only numbers with an
// integer value, the weak constructors anything the engine converts to an integer; everything else
// counts as 0. clear, init_array_value, count and size do nothing and return nothing for a non-table.
//
// clear, init_array_value and size write and read the engine's table representation directly
// (LuaTableLayout.h). Before the first use in a process the layout is checked against a real table;
// if it does not match, the module leaves those three out of `table`, and lua_table_clear empties
// tables through the API instead (same result, slower).
//
// Clearing while a script traverses the table with next/pairs makes the traversal fail with the
// engine's "invalid key to 'next'" error once it asks for a key that is gone.

#include <lua.hpp>

// Adds the helpers to the global `table`; raises when the global `table` is missing or not a table.
// Returns no value.
extern "C" int luaopen_table_expand(lua_State* L);

// Empties the table at `index` in place: both parts keep their sizes, so refilling it with the same
// shape does not reallocate. Nothing happens when that value is not a table. Allocates nothing,
// except that the first call of a process that never opened the module checks the layout first.
void lua_table_clear(lua_State* L, int index);
