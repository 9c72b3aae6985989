/*
 * Loads, edits and writes WDBC tables. A file is a 20-byte header followed by the record block and
 * then the string block. The header holds the magic, the record count, the field count, the record
 * size and the string block size, each as little-endian 32-bit values. Each record is a run of
 * 4-byte little-endian cells, and a string cell holds a byte offset into the string block. Record
 * is a view made of the table and a pointer: with a null pointer it reads 0 or "" and ignores
 * writes. AddRecords and AddString grow the blocks through reserve, which tracks capacity apart
 * from the counts, so a table built with Init and AddRecords can be written with DumpBufferToFile.
 */
#include "Common/Database/dbcfile.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "Common/Memory/MemJeAlloc.h"

namespace {

// The magic plus four 32-bit counts.
const size_t kHeaderSize = 20;
// Growth stops here: a table this big is a damaged or runaway build, not game data.
const uint64_t kMaxBlockBytes = uint64_t(1) << 31;
// The widest record a table can have: the field limit's fields of 4 bytes.
const uint32_t kMaxRecordSize = uint32_t(DBCFile::kMaxFields) * 4;

// Assembled byte by byte, so the result does not depend on host byte order or alignment.
uint32_t readLE32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void writeLE32(unsigned char* bytes, uint32_t value)
{
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value >> 16);
    bytes[3] = static_cast<unsigned char>(value >> 24);
}

// Grows a block to hold at least `needed` units of `unit` bytes, at least doubling its capacity so
// that a run of small additions stays linear. False (block unchanged) beyond kMaxBlockBytes or when
// the heap cannot serve it.
bool reserve(unsigned char*& block, uint32_t& capacity, uint64_t needed, uint64_t unit)
{
    // A null block always goes to the heap, even when needed is 0.
    if (needed <= capacity && block != nullptr)
        return true;
    // Example: capacity 10 and needed 11 give grown = 20.
    uint64_t grown = std::max<uint64_t>(needed, uint64_t(capacity) * 2);
    // Example: unit 400 and needed 6000000 ask for 2.4e9 bytes; grown is clamped to 5368709 units,
    // which is below needed, so the call fails.
    if (grown * unit > kMaxBlockBytes)
        grown = kMaxBlockBytes / unit;
    if (grown < needed || grown > UINT32_MAX)
        return false;
    unsigned char* moved = static_cast<unsigned char*>(OTRYREALLOC(block, grown * unit));
    if (moved == nullptr)
        return false;
    block = moved;
    capacity = static_cast<uint32_t>(grown);
    return true;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------------- */

unsigned char* DBCFile::Record::fieldBytes(size_t field) const
{
    // The bound is the cells that fit in recordSize, not fieldCount, so padding cells past the
    // declared fields stay reachable.
    if (offset == nullptr || field >= file.recordSize / 4)
        return nullptr;
    return offset + field * 4;
}

uint32_t DBCFile::Record::getUInt(size_t field) const
{
    const unsigned char* bytes = fieldBytes(field);
    return bytes ? readLE32(bytes) : 0;
}

int32_t DBCFile::Record::getInt(size_t field) const { return static_cast<int32_t>(getUInt(field)); }

float DBCFile::Record::getFloat(size_t field) const
{
    uint32_t bits = getUInt(field);
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

const char* DBCFile::Record::getString(size_t field) const
{
    uint32_t at = getUInt(field);
    // An offset at or past stringSize reads "". Any in-range offset finds a NUL, because open
    // requires the block to end in one and AddString copies each terminator.
    if (file.stringTable == nullptr || at >= file.stringSize)
        return "";
    return reinterpret_cast<const char*>(file.stringTable) + at;
}

void DBCFile::Record::SetUInt(size_t field, uint32_t value)
{
    if (unsigned char* bytes = fieldBytes(field))
        writeLE32(bytes, value);
}

void DBCFile::Record::SetInt(size_t field, int32_t value) { SetUInt(field, static_cast<uint32_t>(value)); }

void DBCFile::Record::SetFloat(size_t field, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    SetUInt(field, bits);
}

void DBCFile::Record::SetString(size_t field, const char* text)
{
    // The field is checked first, so no string is appended for a cell that cannot hold its offset.
    if (fieldBytes(field) != nullptr)
        SetUInt(field, static_cast<uint32_t>(file.AddString(text)));
}

/* ---------------------------------------------------------------------------------------------
 * Table
 * ------------------------------------------------------------------------------------------- */

DBCFile::DBCFile()
    : recordSize(0), recordCount(0), fieldCount(0), stringSize(0), data(nullptr), stringTable(nullptr),
      header{0, 0, 0, 0}, recordCapacity(0), stringCapacity(0)
{
}

DBCFile::~DBCFile()
{
    OFREE(data);
    OFREE(stringTable);
}

// All checks run on locals; the table's members change only after every check passes, so a failed
// open leaves the old contents in place.
bool DBCFile::open(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    unsigned char head[kHeaderSize];
    struct stat info;
    const char* problem = nullptr;
    unsigned char* records = nullptr;
    unsigned char* strings = nullptr;
    uint32_t count = 0, fields = 0, size = 0, stringBytes = 0;
    if (fstat(fileno(f), &info) != 0 || fread(head, 1, kHeaderSize, f) != kHeaderSize)
        problem = "too short for its header";
    else if (memcmp(head, "WDBC", 4) != 0)
        problem = "no WDBC magic";
    if (problem == nullptr) {
        count = readLE32(head + 4);
        fields = readLE32(head + 8);
        size = readLE32(head + 12);
        stringBytes = readLE32(head + 16);
        // Computed in 64 bits: 65536 records of 65536 bytes would wrap to 0 in 32 bits and pass
        // the size check.
        const uint64_t recordBytes = uint64_t(count) * size;
        if (kHeaderSize + recordBytes + stringBytes > static_cast<uint64_t>(info.st_size))
            problem = "shorter than its header announces";
        else if (uint64_t(fields) * 4 > size || (count > 0 && size == 0))
            problem = "records too small for their fields";
        else if (size > kMaxRecordSize)
            problem = "records larger than the field limit allows";
        else {
            if (recordBytes > 0)
                records = static_cast<unsigned char*>(OTRYALLOC(recordBytes));
            if (stringBytes > 0)
                strings = static_cast<unsigned char*>(OTRYALLOC(stringBytes));
            // A zero-sized block stays null; fread with a zero count then reads nothing.
            if ((recordBytes > 0 && records == nullptr) || (stringBytes > 0 && strings == nullptr))
                problem = "no memory for its blocks";
            else if (fread(records, 1, recordBytes, f) != recordBytes || fread(strings, 1, stringBytes, f) != stringBytes)
                problem = "short read";
            else if (stringBytes > 0 && strings[stringBytes - 1] != '\0')
                problem = "string block without a final NUL";
        }
    }
    fclose(f);
    if (problem != nullptr) {
        printf(" Error : %s is no valid DBC file (%s)\n", path, problem);
        OFREE(records);
        OFREE(strings);
        return false;
    }
    // The old blocks are freed only now, after the new ones are fully read.
    OFREE(data);
    OFREE(stringTable);
    data = records;
    stringTable = strings;
    // Only the magic is kept; the other header words are rebuilt from the counts on every write.
    memcpy(header, head, 4);
    // The blocks are allocated to exact size, so capacity equals count until the first growth.
    recordCount = recordCapacity = count;
    fieldCount = fields;
    recordSize = size;
    stringSize = stringCapacity = stringBytes;
    return true;
}

bool DBCFile::DumpBufferToFile(const char* path)
{
    FILE* f = fopen(path, "wb");
    if (f == nullptr)
        return false;
    unsigned char head[kHeaderSize];
    memcpy(head, header, 4);
    writeLE32(head + 4, recordCount);
    writeLE32(head + 8, fieldCount);
    writeLE32(head + 12, recordSize);
    writeLE32(head + 16, stringSize);
    // The header is rebuilt from the current counts, so added records and strings are included.
    const size_t recordBytes = size_t(recordCount) * recordSize;
    bool written = fwrite(head, 1, kHeaderSize, f) == kHeaderSize;
    if (written && data != nullptr)
        written = fwrite(data, 1, recordBytes, f) == recordBytes;
    if (written && stringTable != nullptr)
        written = fwrite(stringTable, 1, stringSize, f) == stringSize;
    // Closing flushes: a full disk shows up here.
    bool closed = fclose(f) == 0;
    return written && closed;
}

// Every declared cell is printed as a signed integer followed by a comma, so float bits and string
// offsets appear as raw numbers; padding cells are left out.
void DBCFile::DumpAsCVS(char* path)
{
    FILE* f = fopen(path, "w");
    if (f == nullptr)
        return;
    for (uint32_t i = 0; i < recordCount; ++i) {
        Record record = getRecord(i);
        for (uint32_t field = 0; field < fieldCount; ++field)
            fprintf(f, "%d,", record.getInt(field));
        fputc('\n', f);
    }
    fclose(f);
}

DBCFile::Record DBCFile::getRecord(size_t index)
{
    // Out of range yields an empty view that reads 0 or "", never a pointer past the block.
    if (data == nullptr || index >= recordCount)
        return Record(*this, nullptr);
    return Record(*this, data + index * recordSize);
}

// An empty table gives null for both begin and end.
DBCFile::Iterator DBCFile::begin() { return Iterator(*this, recordCount > 0 ? data : nullptr); }

DBCFile::Iterator DBCFile::end()
{
    return Iterator(*this, recordCount > 0 ? data + size_t(recordCount) * recordSize : nullptr);
}

int DBCFile::AddRecord() { return AddRecords(1); }

// Returns the index of the first new record, or -1. Example: 5 records plus 3 gives 5, and
// recordCount becomes 8.
int DBCFile::AddRecords(int count)
{
    if (count <= 0)
        return -1;
    if (recordCount == 0)
        printf(" Warning : adding record to an empty or unooened DBC file\n");
    const uint64_t wanted = uint64_t(recordCount) + uint64_t(count);
    // recordSize 0 means neither Init nor open set a layout. Capping at INT32_MAX keeps the
    // returned index within int.
    if (recordSize == 0 || recordSize > kMaxRecordSize || wanted > INT32_MAX || !reserve(data, recordCapacity, wanted, recordSize)) {
        printf(" Error : Could not resize DBC data partition\n");
        return -1;
    }
    const uint32_t first = recordCount;
    // New records start zeroed, so each of their string cells holds offset 0.
    memset(data + size_t(first) * recordSize, 0, size_t(count) * recordSize);
    recordCount = static_cast<uint32_t>(wanted);
    return static_cast<int>(first);
}

// Returns the offset of the copy. An equal string is appended again, not shared. Example:
// stringSize 10 and "abc" give offset 10 and a new stringSize of 14.
int DBCFile::AddString(const char* text)
{
    if (stringTable == nullptr) {
        printf(" Warning : adding string to an empty or unopened DBC file\n");
        stringSize = 0;
    }
    const size_t n = strlen(text) + 1;
    const uint64_t wanted = uint64_t(stringSize) + n;
    if (wanted > INT32_MAX || !reserve(stringTable, stringCapacity, wanted, 1)) {
        printf(" Error : Could not resize DBC string partition\n");
        // Failure answers offset 0, the same value a zeroed string cell holds.
        return 0;
    }
    const uint32_t at = stringSize;
    memcpy(stringTable + at, text, n);
    stringSize = static_cast<uint32_t>(wanted);
    return static_cast<int>(at);
}

// fieldCount, recordSize and the header stay, so AddRecords can rebuild a table with the same
// layout.
void DBCFile::EmptyDBC()
{
    OFREE(data);
    OFREE(stringTable);
    data = nullptr;
    stringTable = nullptr;
    recordCount = recordCapacity = 0;
    stringSize = stringCapacity = 0;
}

void DBCFile::Init(int fields)
{
    // A count out of range leaves the table untouched.
    if (fields <= 0 || fields > kMaxFields) {
        printf(" Error : a DBC table cannot have %d fields\n", fields);
        return;
    }
    EmptyDBC();
    fieldCount = static_cast<uint32_t>(fields);
    // Each field takes one 4-byte cell, with no padding.
    recordSize = 4 * fieldCount;
    memcpy(header, "WDBC", 4);
}
