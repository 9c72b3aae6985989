#pragma once
// One log line on its way into ClickHouse, in the two forms it takes there.
//
// Spool record (what waits on disk until ClickHouse has it, little-endian):
//
//     u64 center id | u64 sequence | u32 arrival time | u8 log type | u16 name length | name | text
//
// The center id (random for each run of the center) and the sequence (counted from 0 in each run) are
// fixed when the line arrives, so a row sent twice is the same row twice, which the table's
// ReplacingMergeTree collapses.
//
// RowBinary row, in the column order of kInsertColumns: DateTime (u32), UInt8, then name, text and
// center as Strings (LEB128 length and bytes), then the id and sequence as UInt64. Binary rows need no
// escaping: tabs, line breaks, backslashes and bytes that are not UTF-8 travel as they are.
//
// Plain functions without state; any thread.

#include <stddef.h>
#include <stdint.h>

#include "Common/Memory/MemSTLAlloc.h"

struct ClickHouseRow {
    uint64_t centerId;
    uint64_t sequence;
    uint32_t time;
    uint8_t type;
    const char* name;
    size_t nameLength;
    const char* text;
    size_t textLength;
};

// Bytes of a record before the name.
const size_t kClickHouseRecordHeader = 23;

// Columns of the table and their ClickHouse types; the insert names them in this order.
struct ClickHouseColumn {
    const char* name;
    const char* type;
};
extern const ClickHouseColumn kClickHouseColumns[];
extern const size_t kClickHouseColumnCount;
// "time, type, name, text, center, center_id, seq"
extern const char* const kClickHouseInsertColumns;

// Appends the spool record of `row` to `out`.
void appendClickHouseRecord(String& out, const ClickHouseRow& row);
// Reads a spool record of `length` bytes; false when it is too short or its name runs past its end.
// The row's name and text point into `record`.
bool parseClickHouseRecord(const char* record, size_t length, ClickHouseRow* row);
// Appends `row` in RowBinary form with `center` as the center column.
void appendClickHouseRowBinary(String& out, const ClickHouseRow& row, const String& center);

// Whether `name` can be a database or table name as written into statements unquoted: 1 to 64
// letters, digits and underscores, not starting with a digit.
bool isClickHouseIdentifier(const String& name);
