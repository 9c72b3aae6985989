/*
 * Tests the table-file class end to end. Tables are built in memory with Init, AddRecord(s) and
 * the record setters, saved with DumpBufferToFile, and read back with open. The saved file is
 * compared byte for byte with one assembled here from a 20-byte header (magic plus four
 * little-endian counts), the records and the string block. Hand-made damaged files must be refused
 * with an "Error" message while the table already loaded stays as it was. Out-of-range reads are
 * checked to give zero or an empty string.
 */
#include "Common/Database/dbcfile.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/Captured.h"
#include "tests/support/Files.h"

namespace {

using test_support::printed;
using test_support::readFile;
using test_support::writeFile;

// Encodes v least significant byte first, the byte order the table files use: le32(1) is 01 00 00
// 00.
std::string le32(uint32_t v)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(v >> (8 * i));
    return bytes;
}

std::string headerBytes(uint32_t records, uint32_t fields, uint32_t recordSize, uint32_t strings)
{
    // The four magic bytes, then record count, field count, record size in bytes and string block
    // size: 20 bytes in all.
    return "WDBC" + le32(records) + le32(fields) + le32(recordSize) + le32(strings);
}

class DBCFileTest : public testing::Test {
protected:
    std::string path(const char* name) { return dir / name; }

    // The small table of the golden file: two records of (id, string, float).
    void buildSmall(DBCFile& dbc)
    {
        // Init fixes 3 fields of 4 bytes, so each record is 12 bytes; AddRecords(2) returns the
        // index of the first new record, 0 here.
        dbc.Init(3);
        ASSERT_EQ(dbc.AddRecords(2), 0);
        DBCFile::Record first = dbc.getRecord(0);
        first.SetInt(0, 1);
        // SetString stores the text in the string block and its offset in the field: "ab" goes to
        // offset 0, and "c" to offset 3, after "ab" and its NUL.
        first.SetString(1, "ab");
        first.SetFloat(2, 1.5f);
        DBCFile::Record second = dbc.getRecord(1);
        second.SetInt(0, -2);
        second.SetString(1, "c");
        second.SetFloat(2, -0.25f);
    }

    test_support::TempDir dir{"dbcfile_test"};
};

TEST_F(DBCFileTest, BuildingPrintsTheWarningsAndZeroesRecords)
{
    DBCFile dbc;
    dbc.Init(3);
    int index = -1;
    // Only the first addition to a table without records prints the warning; later additions print
    // nothing.
    EXPECT_EQ(printed([&] { index = dbc.AddRecord(); }), " Warning : adding record to an empty or unooened DBC file\n");
    EXPECT_EQ(index, 0);
    // 3 fields times 4 bytes.
    EXPECT_EQ(dbc.GetRecordSize(), 12u);
    EXPECT_EQ(dbc.getRecordCount(), 1u);
    for (size_t f = 0; f < 3; ++f)
        EXPECT_EQ(dbc.getRecord(0).getUInt(f), 0u);
    EXPECT_EQ(printed([&] { index = dbc.AddRecord(); }), "");
    EXPECT_EQ(index, 1);
    // Returns 2, the index of the first of the three records added.
    EXPECT_EQ(dbc.AddRecords(3), 2);
    EXPECT_EQ(dbc.getRecordCount(), 5u);

    // A count of zero or below adds nothing and returns -1.
    EXPECT_EQ(dbc.AddRecords(0), -1);
    EXPECT_EQ(dbc.AddRecords(-2), -1);
    EXPECT_EQ(dbc.getRecordCount(), 5u);

    int offset = -1;
    EXPECT_EQ(printed([&] { offset = dbc.AddString("ab"); }), " Warning : adding string to an empty or unopened DBC file\n");
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(dbc.AddString("c"), 3);
    // The string block holds each string with its NUL, in the order they were added.
    EXPECT_EQ(std::string(dbc.getStringBlock(), dbc.getStringBlockSize()), std::string("ab\0c\0", 5));
}

TEST_F(DBCFileTest, InitRefusesFieldCountsOutOfRange)
{
    DBCFile dbc;
    dbc.Init(2);
    dbc.AddRecord();
    // Each refused count prints an error and leaves the earlier field count and record in place.
    for (int fields : {0, -1, DBCFile::kMaxFields + 1, 0x7fffffff}) {
        std::string out = printed([&] { dbc.Init(fields); });
        EXPECT_NE(out.find("Error"), std::string::npos) << fields;
        EXPECT_EQ(dbc.getFieldCount(), 2u);
        EXPECT_EQ(dbc.getRecordCount(), 1u);
    }
    // Without Init there is no record size to grow by.
    DBCFile fresh;
    // Without Init, AddRecord returns -1 and prints the resize error.
    std::string out = printed([&] { EXPECT_EQ(fresh.AddRecord(), -1); });
    EXPECT_NE(out.find(" Error : Could not resize DBC data partition\n"), std::string::npos);
}

TEST_F(DBCFileTest, GoldenBytesReopenAndCsv)
{
    DBCFile dbc;
    printed([&] { buildSmall(dbc); });
    std::string file = path("small.dbc");
    ASSERT_TRUE(dbc.DumpBufferToFile(file.c_str()));
    // Fields are raw 32-bit words: -2 is 0xfffffffe, the string fields hold offsets 0 and 3, and
    // the float fields hold the bit patterns of 1.5 and -0.25.
    const std::string golden = headerBytes(2, 3, 12, 5) + le32(1) + le32(0) + le32(0x3fc00000) + le32(0xfffffffe) +
                               le32(3) + le32(0xbe800000) + std::string("ab\0c\0", 5);
    EXPECT_EQ(readFile(file), golden);

    DBCFile again;
    // Reopening and saving again gives the same bytes, so open keeps every header value, record
    // and string.
    ASSERT_TRUE(again.open(file.c_str()));
    EXPECT_EQ(again.getRecordCount(), 2u);
    EXPECT_EQ(again.getFieldCount(), 3u);
    EXPECT_EQ(again.GetRecordSize(), 12u);
    EXPECT_STREQ(again.getRecord(0).getString(1), "ab");
    EXPECT_STREQ(again.getRecord(1).getString(1), "c");
    EXPECT_EQ(again.getRecord(1).getInt(0), -2);
    EXPECT_EQ(again.getRecord(0).getFloat(2), 1.5f);
    std::string copy = path("copy.dbc");
    ASSERT_TRUE(again.DumpBufferToFile(copy.c_str()));
    EXPECT_EQ(readFile(copy), golden);

    std::string csv = path("small.csv");
    // DumpAsCVS takes a non-const char pointer, so the path is copied into a writable,
    // NUL-terminated buffer.
    std::vector<char> csvPath(csv.begin(), csv.end());
    csvPath.push_back('\0');
    again.DumpAsCVS(csvPath.data());
    // One line per record, each field as a signed integer followed by a comma: string fields
    // appear as offsets and floats as their bit patterns read as integers (1069547520 for 1.5).
    EXPECT_EQ(readFile(csv), "1,0,1069547520,\n-2,3,-1098907648,\n");

    int visited = 0;
    for (DBCFile::Iterator it = again.begin(); it != again.end(); ++it)
        EXPECT_EQ(it->getInt(0), visited++ == 0 ? 1 : -2);
    EXPECT_EQ(visited, 2);
}

TEST_F(DBCFileTest, CsvStepsByTheRecordSize)
{
    // Two records of fields (1, -2) and (3, 4) in records of 12 bytes (a padding word each).
    std::string file = path("padded.dbc");
    // Each 12-byte record has a padding word (99) after its two fields; the CSV output shows no
    // 99, so it steps by the record size, not by 8.
    writeFile(file, headerBytes(2, 2, 12, 0) + le32(1) + le32(0xfffffffe) + le32(99) + le32(3) + le32(4) + le32(99));
    DBCFile dbc;
    ASSERT_TRUE(dbc.open(file.c_str()));
    std::string csv = path("padded.csv");
    std::vector<char> csvPath(csv.begin(), csv.end());
    csvPath.push_back('\0');
    dbc.DumpAsCVS(csvPath.data());
    EXPECT_EQ(readFile(csv), "1,-2,\n3,4,\n");
}

TEST_F(DBCFileTest, EmptyTablesAndOutOfRangeReadsAreSafe)
{
    DBCFile dbc;
    // A table never initialised has no records, so begin equals end.
    EXPECT_TRUE(dbc.begin() == dbc.end());
    // Reads past the last record give 0 and "", and the setter on such a record changes nothing.
    EXPECT_EQ(dbc.getRecord(0).getUInt(0), 0u);
    EXPECT_STREQ(dbc.getRecord(5).getString(0), "");
    dbc.getRecord(0).SetUInt(0, 7);  // ignored
    dbc.Init(2);
    EXPECT_TRUE(dbc.begin() == dbc.end());
    printed([&] { dbc.AddRecord(); });
    DBCFile::Record record = dbc.getRecord(0);
    // Offset 1000 lies beyond the string block, which is still empty, so getString returns "".
    record.SetUInt(0, 1000);  // an offset beyond the (missing) string block
    record.SetUInt(5, 1);     // a field beyond the record: ignored
    EXPECT_STREQ(record.getString(0), "");
    EXPECT_EQ(record.getUInt(2), 0u);
    EXPECT_EQ(dbc.getRecord(1).getUInt(0), 0u);
    printed([&] { dbc.AddString("x"); });
    // After AddString("x") the block is 2 bytes long; offset 1000 is still beyond it, while offset
    // 0 now reaches "x".
    EXPECT_STREQ(record.getString(0), "");
    record.SetUInt(0, 0);
    EXPECT_STREQ(record.getString(0), "x");
}

TEST_F(DBCFileTest, HostileFilesAreRefusedAndKeepTheLoadedTable)
{
    // A valid one-record table: fields 5 and string offset 0, then the string block "ab\0".
    const std::string good = headerBytes(1, 2, 8, 3) + le32(5) + le32(0) + std::string("ab\0", 3);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each file is wrong in one way: sizes reaching past the end, counts whose product overflows
    // (0x40000000 records of 16 bytes is 2^34, which wraps to 0 in 32 bits), a string block
    // without a final NUL, fewer than 4 bytes per field, or record sizes beyond the field limit.
    const Case cases[] = {
        {"empty file", ""},
        {"short header", std::string("WDBC\1\0\0", 7)},
        {"bad magic", "WDBX" + good.substr(4)},
        {"records beyond the end", headerBytes(2, 2, 8, 3) + le32(5) + le32(0) + std::string("ab\0", 3)},
        {"string block beyond the end", headerBytes(1, 2, 8, 40) + le32(5) + le32(0) + std::string("ab\0", 3)},
        {"huge counts", headerBytes(0xffffffff, 2, 0xffffffff, 0xffffffff) + le32(5)},
        {"product wraps in 32 bits", headerBytes(0x40000000, 1, 0x10, 0) + le32(5)},
        {"string block without a final NUL", headerBytes(1, 2, 8, 3) + le32(5) + le32(0) + "abc"},
        {"records without size", headerBytes(3, 0, 0, 0)},
        {"more fields than bytes", headerBytes(1, 9, 8, 0) + le32(5) + le32(0)},
        {"fewer than 4 bytes per field", headerBytes(1, 11, 12, 0) + le32(5) + le32(0) + le32(0)},
        {"header only, record size beyond the field limit", headerBytes(0, 1, 0x7fffffff, 0)},
        {"record size one past the field limit", headerBytes(0, 1, DBCFile::kMaxFields * 4 + 1, 0)},
        {"truncated string block", good.substr(0, good.size() - 1)},
    };
    std::string goodFile = path("good.dbc");
    writeFile(goodFile, good);
    DBCFile dbc;
    ASSERT_TRUE(dbc.open(goodFile.c_str()));
    std::string hostile = path("hostile.dbc");
    for (const Case& c : cases) {
        writeFile(hostile, c.bytes);
        // Every refusal returns false and prints an error.
        std::string out = printed([&] { EXPECT_FALSE(dbc.open(hostile.c_str())) << c.what; });
        EXPECT_NE(out.find("Error"), std::string::npos) << c.what;
        // The table opened from the good file survives each refused open.
        EXPECT_EQ(dbc.getRecordCount(), 1u) << c.what;
        EXPECT_EQ(dbc.getRecord(0).getUInt(0), 5u) << c.what;
        EXPECT_STREQ(dbc.getRecord(0).getString(1), "ab") << c.what;
    }
    // A missing file is refused the same way and also keeps the table.
    EXPECT_FALSE(dbc.open(path("missing.dbc").c_str()));
    EXPECT_EQ(dbc.getRecordCount(), 1u);
    // A longer file than announced is fine: the rest is ignored.
    writeFile(hostile, good + "trailing");
    EXPECT_TRUE(dbc.open(hostile.c_str()));
    // The widest record the field limit allows opens and grows.
    writeFile(hostile, headerBytes(0, 1, DBCFile::kMaxFields * 4, 0));
    ASSERT_TRUE(dbc.open(hostile.c_str()));
    printed([&] { EXPECT_EQ(dbc.AddRecord(), 0); });
    EXPECT_EQ(dbc.GetRecordSize(), uint32_t(DBCFile::kMaxFields) * 4);
}

TEST_F(DBCFileTest, SaveReportsWriteFailures)
{
    DBCFile dbc;
    printed([&] { buildSmall(dbc); });
    // A path through a missing directory cannot be opened for writing.
    EXPECT_FALSE(dbc.DumpBufferToFile((dir / "no/such/dir.dbc").c_str()));
    // Writes to /dev/full fail for lack of space, so a failed write, and not only a failed open,
    // must be reported; the check is skipped where the device is not writable.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(dbc.DumpBufferToFile("/dev/full"));
    }
}

TEST_F(DBCFileTest, ManyRecordsKeepTheirValues)
{
    DBCFile dbc;
    dbc.Init(4);
    printed([&] {
        for (int i = 0; i < 20000; ++i) {
            ASSERT_EQ(dbc.AddRecord(), i);
            // Field 3 holds each record's own index, so the reload can check every record.
            dbc.getRecord(static_cast<size_t>(i)).SetInt(3, i);
        }
    });
    std::string file = path("many.dbc");
    ASSERT_TRUE(dbc.DumpBufferToFile(file.c_str()));
    // A 20-byte header plus 20000 records of 16 bytes; no string was added, so the string block is
    // empty.
    EXPECT_EQ(readFile(file).size(), 20u + 20000u * 16u);
    DBCFile again;
    ASSERT_TRUE(again.open(file.c_str()));
    int i = 0;
    for (DBCFile::Iterator it = again.begin(); it != again.end(); ++it, ++i)
        ASSERT_EQ(it->getInt(3), i);
    EXPECT_EQ(i, 20000);
}

}  // namespace
