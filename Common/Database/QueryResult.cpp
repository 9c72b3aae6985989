/*
 * Implements the shared getters of a result. Each one goes through GetField, which checks that
 * there is a current row and that the index is in range, and reads a neutral value when no field
 * is found. Name lookup searches the map by string view through its transparent comparator.
 * GetFieldName walks the whole map instead, because the map only goes from name to index.
 */
#include "Common/Database/QueryResult.h"

#include <string_view>

QueryResult::QueryResult(uint32_t fieldCount, uint32_t rowCount)
    : mIsQueryLength(false), mFieldCount(fieldCount), mRowCount(rowCount), mCurrentRow(nullptr)
{
}

QueryResult::~QueryResult() {}

const char* QueryResult::GetString(uint32_t index) const
{
    const Field* field = GetField(index);
    return field ? field->GetString() : "";
}

double QueryResult::GetFloat(uint32_t index) const
{
    const Field* field = GetField(index);
    return field ? field->GetFloat() : 0.0;
}

uint32_t QueryResult::GetUInt32(uint32_t index) const
{
    const Field* field = GetField(index);
    return field ? field->GetUInt32() : 0;
}

int32_t QueryResult::GetInt32(uint32_t index) const
{
    const Field* field = GetField(index);
    return field ? field->GetInt32() : 0;
}

uint64_t QueryResult::GetUInt64(uint32_t index) const
{
    const Field* field = GetField(index);
    return field ? field->GetUInt64() : 0;
}

int64_t QueryResult::GetInt64(uint32_t index) const
{
    const Field* field = GetField(index);
    return field ? field->GetInt64() : 0;
}

bool QueryResult::GetBool(uint32_t index) const
{
    const Field* field = GetField(index);
    return field ? field->GetBool() : false;
}

const char* QueryResult::GetBinary2(uint32_t index, uint32_t* length) const
{
    const Field* field = GetField(index);
    // The length is set on this path too, so the caller never reads an unset count.
    if (field == nullptr) {
        *length = 0;
        return "";
    }
    return field->GetBinary(length);
}

uint32_t QueryResult::getFieldIndex(LuaString name) const
{
    auto it = mFieldNameMap.find(std::string_view(name.str, name.len));
    // An unknown name gives mFieldCount, which GetField then rejects as out of range.
    return it != mFieldNameMap.end() ? it->second : mFieldCount;
}

const char* QueryResult::GetFieldName(uint32_t index) const
{
    // A column whose name repeats an earlier one has no map entry, so its index matches nothing
    // here and reads "".
    for (const auto& entry : mFieldNameMap) {
        if (entry.second == index)
            return entry.first.c_str();
    }
    return "";
}
