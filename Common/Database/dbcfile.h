#pragma once
// WDBC table files: static game data as a fixed-width array of records of 32-bit fields followed by a
// block of NUL-terminated strings that string fields refer to by byte offset. Little-endian:
//
//     "WDBC", uint32 record count, uint32 field count, uint32 record size, uint32 string block size,
//     the records, the string block
//
// DBCFile loads a file whole, gives record access and iteration, builds or extends a table (Init,
// AddRecord(s), AddString) and writes it back, in the file format or as comma-separated text.
//
// Files come from outside and are checked: open refuses (and leaves a loaded table as it was) a bad
// magic, a header announcing more than the file holds or a record too small for its field count, a
// short read, and a string block without a final NUL. Reads are bounded: a field beyond its record,
// a record beyond the table and a string offset beyond the block read as 0 or "". Records grow with
// a hidden spare capacity, so building a table record by record is linear.
//
// Adding records moves them: Records and Iterators taken before an AddRecord(s) are stale after it.
// A table is used by one thread at a time.

#include <stddef.h>
#include <stdint.h>

#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

class DBCFile : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    class Exception {
    public:
        explicit Exception(const String& text) : message(text) {}
        virtual ~Exception() {}
        const String& getMessage() const { return message; }

    private:
        String message;
    };
    class NotFound : public Exception {
    public:
        NotFound() : Exception("Key was not found") {}
    };

    class Iterator;

    // One row. A record of a table without that row (offset null) reads 0 everywhere and ignores writes.
    class Record {
    public:
        float getFloat(size_t field) const;
        uint32_t getUInt(size_t field) const;
        int32_t getInt(size_t field) const;
        // The string at the offset in the field; "" for an offset beyond the string block.
        const char* getString(size_t field) const;
        unsigned char* getRowStart() const { return offset; }

        void SetFloat(size_t field, float value);
        void SetUInt(size_t field, uint32_t value);
        void SetInt(size_t field, int32_t value);
        // Adds the text to the string block and stores its offset in the field.
        void SetString(size_t field, const char* text);

    private:
        friend class DBCFile;
        friend class Iterator;
        Record(DBCFile& owner, unsigned char* row) : file(owner), offset(row) {}
        // The 4 bytes of `field`, null when they lie outside the record.
        unsigned char* fieldBytes(size_t field) const;

        DBCFile& file;
        unsigned char* offset;
    };

    class Iterator {
    public:
        Iterator(DBCFile& owner, unsigned char* row) : record(owner, row) {}
        Iterator& operator++()
        {
            record.offset += record.file.recordSize;
            return *this;
        }
        Record& operator*() { return record; }
        Record* operator->() { return &record; }
        bool operator==(const Iterator& other) const { return record.offset == other.record.offset; }
        bool operator!=(const Iterator& other) const { return record.offset != other.record.offset; }

    private:
        Record record;
    };

    DBCFile();
    ~DBCFile();

    // Loads the table at `path`; false (table unchanged) when the file cannot be read or is malformed.
    bool open(const char* path);
    // Writes the table in the file format; false when the file cannot be written completely.
    bool DumpBufferToFile(const char* path);
    // Writes every record as one line of its fields, each a signed decimal followed by ",".
    void DumpAsCVS(char* path);

    // The record at `index`; an index beyond the table (or an empty table) gives a record that reads 0.
    Record getRecord(size_t index);
    // The first record and the position past the last; equal on an empty table.
    Iterator begin();
    Iterator end();

    uint32_t getRecordCount() const { return recordCount; }
    uint32_t getFieldCount() const { return fieldCount; }
    uint32_t GetRecordSize() const { return recordSize; }
    const char* getStringBlock() const { return reinterpret_cast<const char*>(stringTable); }
    uint32_t getStringBlockSize() const { return stringSize; }

    // Appends one zeroed record; its index, -1 on failure.
    int AddRecord();
    // Appends `count` zeroed records; the index of the first, -1 on failure or for count <= 0.
    int AddRecords(int count);
    // Appends text and its NUL to the string block; its offset, 0 on failure.
    int AddString(const char* text);
    // Frees records and strings; field count, record size and magic stay.
    void EmptyDBC();
    // An empty table of `fields` fields of 4 bytes. A count <= 0 or above kMaxFields changes nothing.
    void Init(int fields);

    static const int kMaxFields = 65536;

private:
    String filename;
    uint32_t recordSize;
    uint32_t recordCount;
    uint32_t fieldCount;
    uint32_t stringSize;
    unsigned char* data;
    unsigned char* stringTable;
    char header[4];
    uint32_t recordCapacity;  // records that `data` has room for
    uint32_t stringCapacity;  // bytes that `stringTable` has room for
};
