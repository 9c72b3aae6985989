#pragma once
// The rows of one query, self-contained: a result holds all its rows and stays valid after the
// connection that made it has gone on to other statements (or away).
//
// A result is positioned on a row: right after the query on the first one; NextRow moves to the next
// and returns false past the last. mCurrentRow is the array of mFieldCount fields of the current row,
// null when there is none (an empty result, or after NextRow returned false): then nothing is read.
// Columns are found by index (below mFieldCount) or by name (getFieldIndex, which gives mFieldCount for
// a name that is no column).
//
// Scripts see a result as a box of kind "cqueryresult", owned by the script (LQueryResult.h).
// A result is used by one thread at a time.

#include <stdint.h>

#include <functional>
#include <map>

#include "Common/Database/Field.h"
#include "Common/LStdString.h"
#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

class QueryResult;
LUA_KIND(QueryResult, "cqueryresult");

class QueryResult : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy>, public LuaBox<QueryResult> {
public:
    // Column name to column index. Looked up with string views, so a name from a script is not copied.
    typedef std::map<String, uint32_t, std::less<>, Orvo::SA<std::pair<const String, uint32_t>, Orvo::CategorisedAllocPolicy>>
        FieldNameMap;

    QueryResult(uint32_t fieldCount, uint32_t rowCount);
    virtual ~QueryResult();
    // Moves to the next row; false, and no current row, past the last one.
    virtual bool NextRow() = 0;

    void Delete() { delete this; }
    // The fields of the current row, null when there is none.
    Field* Fetch() const { return mCurrentRow; }
    // The field of column `index` in the current row; null without a row or for an index out of range.
    const Field* GetField(uint32_t index) const { return mCurrentRow != nullptr && index < mFieldCount ? &mCurrentRow[index] : nullptr; }

    // Getters of the current row by column index. Each reads 0, false or "" when there is no row or no
    // such column; callers that must tell those apart check GetField first.
    const char* GetString(uint32_t index) const;
    double GetFloat(uint32_t index) const;
    uint32_t GetUInt32(uint32_t index) const;
    int32_t GetInt32(uint32_t index) const;
    uint64_t GetUInt64(uint32_t index) const;
    int64_t GetInt64(uint32_t index) const;
    bool GetBool(uint32_t index) const;
    // The bytes of the column and their count in *length.
    const char* GetBinary2(uint32_t index, uint32_t* length) const;

    // The same by column name.
    const char* GetStringField(LuaString name) const { return GetString(getFieldIndex(name)); }
    double GetFloatField(LuaString name) const { return GetFloat(getFieldIndex(name)); }
    uint32_t GetUInt32Field(LuaString name) const { return GetUInt32(getFieldIndex(name)); }
    int32_t GetInt32Field(LuaString name) const { return GetInt32(getFieldIndex(name)); }
    uint64_t GetUInt64Field(LuaString name) const { return GetUInt64(getFieldIndex(name)); }
    int64_t GetInt64Field(LuaString name) const { return GetInt64(getFieldIndex(name)); }

    // The index of the column called `name`; mFieldCount when there is none.
    uint32_t getFieldIndex(LuaString name) const;
    // The name mapped to column `index`, "" when none is.
    const char* GetFieldName(uint32_t index) const;

    uint32_t GetFieldCount() const { return mFieldCount; }
    uint32_t GetRowCount() const { return mRowCount; }

    bool mIsQueryLength;  // set by the implementation: lengths were asked for (binary query)
    uint32_t mFieldCount;
    uint32_t mRowCount;
    Field* mCurrentRow;
    FieldNameMap mFieldNameMap;
};

// A result paired with the statement text that produced it.
struct AsyncQueryResult {
    QueryResult* result;
    char* query;
};
