#include "Common/Database/LQueryResult.h"

#include <string.h>

#include "Common/Database/Database.h"
#include "Common/Database/QueryResult.h"
#include "Common/LStdString.h"
#include "Common/LuaHelper.h"

namespace {

/* ---------------------------------------------------------------------------------------------
 * Result sets. Arguments are checked first; then the field is found, and nothing more can raise
 * but the push of the value.
 * ------------------------------------------------------------------------------------------- */

// The column index in argument 2: a number with an integer value inside the row of `result`; false
// for anything else (a float, a string, NaN, an integer past the columns or below 0).
bool columnIndex(lua_State* L, const QueryResult* result, uint32_t* index)
{
    int isInteger = 0;
    const lua_Integer i = lua_type(L, 2) == LUA_TNUMBER ? lua_tointegerx(L, 2, &isInteger) : 0;
    if (!isInteger || i < 0 || i >= static_cast<lua_Integer>(result->mFieldCount))
        return false;
    *index = static_cast<uint32_t>(i);
    return true;
}

// The field named by index (argument 2) of the result in argument 1, or null when there is nothing
// to read.
const Field* fieldByIndex(lua_State* L)
{
    QueryResult* ud = QueryResult::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    LUA_CHECK(L, lua_gettop(L) >= 2);
    uint32_t index = 0;
    return columnIndex(L, ud, &index) ? ud->GetField(index) : nullptr;
}

// The field named by the string in argument 2; null also when argument 1 is not a live result.
const Field* fieldByName(lua_State* L)
{
    size_t length = 0;
    const char* name = luaL_checklstring(L, 2, &length);
    QueryResult* ud = QueryResult::check(L, 1);
    if (ud == nullptr)
        return nullptr;
    return ud->GetField(ud->getFieldIndex(LuaString{name, length}));
}

template <const Field* (*find)(lua_State*)>
int getInt(lua_State* L)
{
    const Field* field = find(L);
    if (field == nullptr)
        return 0;
    lua_pushinteger(L, field->GetInt32());
    return 1;
}

template <const Field* (*find)(lua_State*)>
int getUInt(lua_State* L)
{
    const Field* field = find(L);
    if (field == nullptr)
        return 0;
    lua_pushinteger(L, field->GetUInt32());
    return 1;
}

template <const Field* (*find)(lua_State*)>
int getInt64(lua_State* L)
{
    const Field* field = find(L);
    if (field == nullptr)
        return 0;
    lua_pushinteger(L, field->GetInt64());
    return 1;
}

// The script gets the 64 bits: values above the signed range read as negative integers.
template <const Field* (*find)(lua_State*)>
int getUInt64(lua_State* L)
{
    const Field* field = find(L);
    if (field == nullptr)
        return 0;
    lua_pushinteger(L, static_cast<lua_Integer>(field->GetUInt64()));
    return 1;
}

template <const Field* (*find)(lua_State*)>
int getFloat(lua_State* L)
{
    const Field* field = find(L);
    if (field == nullptr)
        return 0;
    lua_pushnumber(L, field->GetFloat());
    return 1;
}

template <const Field* (*find)(lua_State*)>
int getBool(lua_State* L)
{
    const Field* field = find(L);
    if (field == nullptr)
        return 0;
    lua_pushboolean(L, field->GetBool());
    return 1;
}

template <const Field* (*find)(lua_State*)>
int getBinary(lua_State* L)
{
    const Field* field = find(L);
    if (field == nullptr)
        return 0;
    uint32_t length = 0;
    const char* bytes = field->GetBinary(&length);
    lua_pushlstring(L, bytes, length);
    return 1;
}

int LQueryResult_getString(lua_State* L)
{
    const Field* field = fieldByIndex(L);
    if (field == nullptr)
        return 0;
    lua_pushstring(L, field->GetString());
    return 1;
}

// With a string buffer in argument 3 the text goes into it (emptied first, left empty for NULL) and
// the buffer is the result.
int LQueryResult_getStringField(lua_State* L)
{
    size_t length = 0;
    const char* name = luaL_checklstring(L, 2, &length);
    QueryResult* ud = QueryResult::check(L, 1);
    if (ud == nullptr)
        return 0;
    StdString* buf = StdString::check(L, 3);
    if (buf != nullptr)
        buf->clear();
    const Field* field = ud->GetField(ud->getFieldIndex(LuaString{name, length}));
    if (field == nullptr)
        return 0;
    if (buf == nullptr) {
        lua_pushstring(L, field->GetString());
        return 1;
    }
    if (field->mValue != nullptr)
        buf->append(field->mValue, strlen(field->mValue));
    lua_pushvalue(L, 3);
    return 1;
}

int LQueryResult_getFieldName(lua_State* L)
{
    QueryResult* ud = QueryResult::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    LUA_CHECK(L, lua_gettop(L) >= 2);
    uint32_t index = 0;
    lua_pushstring(L, columnIndex(L, ud, &index) ? ud->GetFieldName(index) : "");
    return 1;
}

int LQueryResult_nextRow(lua_State* L)
{
    QueryResult* ud = QueryResult::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    lua_pushboolean(L, ud->NextRow());
    return 1;
}

int LQueryResult_fieldCount(lua_State* L)
{
    QueryResult* ud = QueryResult::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    lua_pushinteger(L, ud->mFieldCount);
    return 1;
}

int LQueryResult_rowCount(lua_State* L)
{
    QueryResult* ud = QueryResult::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    lua_pushinteger(L, ud->mRowCount);
    return 1;
}

// Deletes the result now; its box holds nothing from then on, so the later "__gc" frees nothing.
int LQueryResult_release(lua_State* L)
{
    QueryResult* ud = QueryResult::check(L, 1);
    if (ud == nullptr)
        return 0;
    QueryResult::detach(L, ud);
    delete ud;
    return 0;
}

const luaL_Reg kResultMethods[] = {
    {"getInt", getInt<fieldByIndex>},
    {"getIntField", getInt<fieldByName>},
    {"getUInt", getUInt<fieldByIndex>},
    {"getUIntField", getUInt<fieldByName>},
    {"getInt64", getInt64<fieldByIndex>},
    {"getInt64Field", getInt64<fieldByName>},
    {"getUInt64", getUInt64<fieldByIndex>},
    {"getUInt64Field", getUInt64<fieldByName>},
    {"getFloat", getFloat<fieldByIndex>},
    {"getFloatField", getFloat<fieldByName>},
    {"getBool", getBool<fieldByIndex>},
    {"getBoolField", getBool<fieldByName>},
    {"getString", LQueryResult_getString},
    {"getStringField", LQueryResult_getStringField},
    {"getBinary", getBinary<fieldByIndex>},
    {"getBinaryField", getBinary<fieldByName>},
    {"getFieldName", LQueryResult_getFieldName},
    {"nextRow", LQueryResult_nextRow},
    {"fieldCount", LQueryResult_fieldCount},
    {"rowCount", LQueryResult_rowCount},
    {"release", LQueryResult_release},
    {"__gc", QueryResult::collect},
    {nullptr, nullptr},
};

/* ---------------------------------------------------------------------------------------------
 * Connections. The statement buffer is emptied after every call, so a script reuses one buffer.
 * ------------------------------------------------------------------------------------------- */

// The connection in argument 1 and the statement buffer in argument 2.
Database* statementArguments(lua_State* L, StdString** sql)
{
    LUA_CHECK(L, lua_gettop(L) >= 2);
    Database* ud = Database::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    StdString* query = StdString::check(L, 2);
    LUA_CHECK_TEXT(L, query != nullptr, "query != __null");
    *sql = query;
    return ud;
}

int pushResult(lua_State* L, QueryResult* result)
{
    if (result == nullptr)
        return 0;
    QueryResult::push(L, result);
    return 1;
}

int LDatabase_query(lua_State* L)
{
    StdString* sql = nullptr;
    Database* db = statementArguments(L, &sql);
    QueryResult* result = db->LuaQuery(sql);
    sql->clear();
    return pushResult(L, result);
}

int LDatabase_queryBinary(lua_State* L)
{
    StdString* sql = nullptr;
    Database* db = statementArguments(L, &sql);
    QueryResult* result = db->LuaQueryBinary(sql);
    sql->clear();
    return pushResult(L, result);
}

int LDatabase_execute(lua_State* L)
{
    StdString* sql = nullptr;
    Database* db = statementArguments(L, &sql);
    bool ok = db->LuaExecute(sql);
    sql->clear();
    lua_pushboolean(L, ok);
    return 1;
}

int LDatabase_executeAndGetAffected(lua_State* L)
{
    StdString* sql = nullptr;
    Database* db = statementArguments(L, &sql);
    int64_t affected = db->LuaExecuteAndGetAffectedRows(sql);
    sql->clear();
    lua_pushinteger(L, affected);
    return 1;
}

int LDatabase_insertAndGetId(lua_State* L)
{
    StdString* sql = nullptr;
    Database* db = statementArguments(L, &sql);
    unsigned long id = 0;
    bool ok = db->LuaExecuteAndGetInsertId(sql, id);
    sql->clear();
    if (!ok)
        return 0;
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    return 1;
}

int LDatabase_escape(lua_State* L)
{
    LUA_CHECK(L, lua_gettop(L) >= 2);
    Database* ud = Database::check(L, 1);
    LUA_CHECK_TEXT(L, ud != nullptr, "ud != __null");
    LuaString le{nullptr, 0};
    le.str = lua_tolstring(L, 2, &le.len);
    LUA_CHECK_TEXT(L, le.str != nullptr, "le.str != __null");
    StdString* ebuf = StdString::check(L, 3);
    LUA_CHECK_TEXT(L, ebuf != nullptr, "ebuf != __null");
    if (le.len == 0)
        return 0;
    LuaString escaped = ud->LuaEscape(le.str, le.len, ebuf);
    if (escaped.str == nullptr)
        return 0;
    lua_pushlstring(L, escaped.str, escaped.len);
    return 1;
}

const luaL_Reg kDatabaseMethods[] = {
    {"query", LDatabase_query},
    {"queryBinary", LDatabase_queryBinary},
    {"execute", LDatabase_execute},
    {"executeAndGetAffected", LDatabase_executeAndGetAffected},
    {"insertAndGetId", LDatabase_insertAndGetId},
    {"escape", LDatabase_escape},
    {nullptr, nullptr},
};

// The module value: an empty table carrying the kind's metatable.
int pushModule(lua_State* L, const char* metatable)
{
    lua_newtable(L);
    luaL_setmetatable(L, metatable);
    return 1;
}

}  // namespace

extern "C" int luaopen_query_result(lua_State* L)
{
    QueryResult::open(L, kResultMethods);
    return pushModule(L, LuaKind<QueryResult>::metatable);
}

// Opens the result kind too: a query's result must carry its methods and "__gc" even when the script
// never required "query_result".
extern "C" int luaopen_db(lua_State* L)
{
    QueryResult::open(L, kResultMethods);
    Database::open(L, kDatabaseMethods);
    return pushModule(L, LuaKind<Database>::metatable);
}
