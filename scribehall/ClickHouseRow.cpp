#include "scribehall/ClickHouseRow.h"

#include <ctype.h>
#include <string.h>

const ClickHouseColumn kClickHouseColumns[] = {
    {"time", "DateTime"}, {"type", "UInt8"},      {"name", "String"}, {"text", "String"},
    {"center", "String"}, {"center_id", "UInt64"}, {"seq", "UInt64"},
};
const size_t kClickHouseColumnCount = sizeof(kClickHouseColumns) / sizeof(kClickHouseColumns[0]);
const char* const kClickHouseInsertColumns = "time, type, name, text, center, center_id, seq";

namespace {

void appendLittleEndian(String& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t readLittleEndian(const char* at, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

void appendString(String& out, const char* bytes, size_t length)
{
    size_t rest = length;
    do {
        unsigned char digit = rest & 0x7f;
        rest >>= 7;
        out.push_back(static_cast<char>(rest != 0 ? digit | 0x80 : digit));
    } while (rest != 0);
    out.append(bytes, length);
}

}  // namespace

void appendClickHouseRecord(String& out, const ClickHouseRow& row)
{
    appendLittleEndian(out, row.centerId, 8);
    appendLittleEndian(out, row.sequence, 8);
    appendLittleEndian(out, row.time, 4);
    appendLittleEndian(out, row.type, 1);
    appendLittleEndian(out, row.nameLength, 2);
    out.append(row.name, row.nameLength);
    out.append(row.text, row.textLength);
}

bool parseClickHouseRecord(const char* record, size_t length, ClickHouseRow* row)
{
    if (length < kClickHouseRecordHeader)
        return false;
    row->centerId = readLittleEndian(record, 8);
    row->sequence = readLittleEndian(record + 8, 8);
    row->time = static_cast<uint32_t>(readLittleEndian(record + 16, 4));
    row->type = static_cast<uint8_t>(readLittleEndian(record + 20, 1));
    row->nameLength = static_cast<size_t>(readLittleEndian(record + 21, 2));
    if (row->nameLength > length - kClickHouseRecordHeader)
        return false;
    row->name = record + kClickHouseRecordHeader;
    row->text = row->name + row->nameLength;
    row->textLength = length - kClickHouseRecordHeader - row->nameLength;
    return true;
}

void appendClickHouseRowBinary(String& out, const ClickHouseRow& row, const String& center)
{
    appendLittleEndian(out, row.time, 4);
    appendLittleEndian(out, row.type, 1);
    appendString(out, row.name, row.nameLength);
    appendString(out, row.text, row.textLength);
    appendString(out, center.data(), center.size());
    appendLittleEndian(out, row.centerId, 8);
    appendLittleEndian(out, row.sequence, 8);
}

bool isClickHouseIdentifier(const String& name)
{
    if (name.empty() || name.size() > 64 || isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}
