#pragma once
// The script modules of data access.
//
// "query_result": result sets (kind "cqueryresult", owned by the script). Getters read the current
// row by column index or name: getInt, getUInt, getInt64, getUInt64, getFloat, getBool, getString,
// getBinary, each also as ...Field by name (getStringField optionally into a string buffer);
// getFieldName, nextRow, fieldCount, rowCount, release. A getter with no row to read (an empty result,
// after nextRow returned false), with an index out of range or an unknown name returns nothing.
// "release" deletes the result at once and leaves the box empty.
//
// "db": connections (kind "cdb", owned by the native side, no "__gc"): query, queryBinary, execute,
// executeAndGetAffected, insertAndGetId take the statement in a string buffer, which is emptied after
// every call, whatever its outcome; escape(text, ebuf) gives the escaped text.
//
// Argument errors raise the script error "lua stack" (LuaHelper.h); database failures are answered
// with the method's failure result.

#include <lua.hpp>

extern "C" int luaopen_query_result(lua_State* L);
extern "C" int luaopen_db(lua_State* L);
