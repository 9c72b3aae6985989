#pragma once
// The table serializer behind the packet code `t`: Lua tables as MessagePack (msgpack-c).
//
// Values: integers, floats, booleans, strings and tables, as keys and as values. A table whose keys
// are exactly 1..n is written as an array, any other as a map; integers as MessagePack integers,
// floats as float 64, strings as str. Decoding gives equal tables: str and bin become strings, arrays
// become tables indexed from 1, floats stay floats.
//
// Limits: at most kMaxTableDepth nested tables (the top one counts); a table that contains itself,
// directly or deeper, is refused. Decoding checks every declared length and count against the bytes
// that remain before anything is allocated, so a few bytes can never ask for a large allocation.
//
// Both functions work on the given state; a state is used by one thread at a time.

#include <lua.hpp>

class StdString;

const int kMaxTableDepth = 32;

// Serializes the table at `index` into `out`, which is empty on entry. Returns null on success, else
// a fixed text saying why the table cannot be written (too deep, a cycle, a function or userdata
// value); `out` then holds a partial encoding. It raises no Lua error and allocates nothing from Lua.
const char* c_inner_mp_pack(lua_State* L, int index, StdString& out);

// Decodes `len` bytes that must hold exactly one value and pushes it; true then. False, nothing
// pushed, when the bytes are not one well-formed value within the limits (or use nil or NaN as a key,
// or MessagePack extension types). Raises only the errors of the state itself (memory, a failing
// finalizer).
bool c_inner_mp_unpack(lua_State* L, const char* data, unsigned long len);
