// The spool in-process, on real files, used as the relay uses it: records read back in order across
// segments and reopening, consumed segments released, a rewind after a lost connection, the state a
// crash leaves, torn and damaged records cut with a report, the size bound, and a folder that is not
// safe to use.

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "Common/Memory/MemJeAlloc.h"
#include "Common/NGLog.h"
#include "scribehall/Spool.h"
#include "tests/scribehall/Harness.h"
#include "tests/support/Captured.h"

using namespace scribehall_test;
using test_support::printed;
namespace fs = std::filesystem;

namespace {

const uint64_t kSmallSegment = 70000;  // just above the smallest segment the spool accepts

std::string record(int i)
{
    // Lengths vary from 1 to 300 bytes; every 500th record is as long as a datagram can be.
    size_t length = i % 500 == 499 ? Spool::kMaxRecord : 1 + (i * 37) % 300;
    std::string text = std::to_string(i) + ":";
    text.resize(length, static_cast<char>('a' + i % 26));
    return text.substr(0, length);
}

std::vector<std::string> segmentFiles(const std::string& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".seg")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SpoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        log = ONEW CLog();
        log->log_level = 1;
        folder = dir / "spool";
    }
    void TearDown() override { delete log; }

    void AppendAll(Spool& spool, int first, int end)
    {
        for (int i = first; i < end; ++i)
            ASSERT_EQ(Spool::kAppended, spool.Append(record(i).data(), record(i).size())) << i;
    }

    // Reads up to `count` records (all when -1), consuming each when `consume` is set.
    std::vector<std::string> Read(Spool& spool, int count = -1, bool consume = true)
    {
        std::vector<std::string> read;
        size_t length = 0;
        while (count-- != 0) {
            const char* data = spool.Peek(&length);
            if (data == nullptr)
                break;
            read.emplace_back(data, length);
            Spool::Position end = spool.Advance();
            if (consume)
                spool.Consume(end);
        }
        return read;
    }

    static std::vector<std::string> Records(int first, int end)
    {
        std::vector<std::string> records;
        for (int i = first; i < end; ++i)
            records.push_back(record(i));
        return records;
    }

    CLog* log = nullptr;
    TempDir dir;
    std::string folder;
};

TEST_F(SpoolTest, RecordsComeBackInOrderAcrossSegmentsAndReopening)
{
    {
        Spool spool;
        ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment));
        AppendAll(spool, 0, 1500);
        EXPECT_EQ(1500u, spool.Records());
        EXPECT_EQ(Records(0, 400), Read(spool, 400));
        EXPECT_EQ(1100u, spool.Records());
        spool.Close();
    }
    EXPECT_GT(segmentFiles(folder).size(), 3u);
    EXPECT_EQ(fs::perms::none, fs::status(folder).permissions() & (fs::perms::group_write | fs::perms::others_all));

    Spool spool;
    std::string console = printed([&] { ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment)); });
    EXPECT_NE(std::string::npos, console.find("holds 1100 log lines")) << console;
    EXPECT_EQ(1100u, spool.Records());
    AppendAll(spool, 1500, 1600);
    EXPECT_EQ(Records(400, 1600), Read(spool));
    EXPECT_EQ(0u, spool.Records());
}

// Consumed segments go; a spool whose every record was consumed is cut back to one empty segment.
TEST_F(SpoolTest, ConsumedSegmentsAreReleased)
{
    Spool spool;
    ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment));
    AppendAll(spool, 0, 1000);
    spool.Sync();
    size_t segments = segmentFiles(folder).size();
    uint64_t bytes = spool.Bytes();
    ASSERT_GT(segments, 3u);

    Read(spool, 600);
    spool.Sync();
    EXPECT_LT(segmentFiles(folder).size(), segments);
    EXPECT_LT(spool.Bytes(), bytes);
    uint64_t onDisk = 0;
    for (const std::string& name : segmentFiles(folder))
        onDisk += fs::file_size(folder + "/" + name);
    EXPECT_EQ(spool.Bytes(), onDisk);

    Read(spool);
    spool.Sync();
    std::vector<std::string> left = segmentFiles(folder);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(Spool::kSegmentHeader, fs::file_size(folder + "/" + left[0]));
    EXPECT_EQ(Spool::kSegmentHeader, spool.Bytes());

    // And it goes on from there.
    AppendAll(spool, 1000, 1010);
    EXPECT_EQ(Records(1000, 1010), Read(spool));
}

// Records read but not consumed (sent, not acknowledged) are read again after a rewind.
TEST_F(SpoolTest, RewindReadsUnconsumedRecordsAgain)
{
    Spool spool;
    ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment));
    AppendAll(spool, 0, 50);
    Read(spool, 10);                 // acknowledged
    Read(spool, 20, false);          // in flight
    EXPECT_FALSE(Read(spool, 1, false).empty());
    spool.Rewind();
    EXPECT_EQ(Records(10, 50), Read(spool));
}

// Each record counts once, however its acknowledgements arrive: a second acknowledgement of a consumed
// record, or one for a record read before a Rewind, changes nothing. Counted twice, the spool would
// hold no record and nothing unread, and Sync would cut away the record still in flight.
TEST_F(SpoolTest, RepeatedAndStaleAcknowledgementsCountNoRecordTwice)
{
    Spool spool;
    ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment));
    size_t length = 0;
    AppendAll(spool, 0, 1);
    ASSERT_NE(nullptr, spool.Peek(&length));
    const Spool::Position first = spool.Advance();
    spool.Consume(first);
    AppendAll(spool, 1, 3);
    ASSERT_NE(nullptr, spool.Peek(&length));
    spool.Advance();                      // record 1 in flight
    ASSERT_NE(nullptr, spool.Peek(&length));
    const Spool::Position third = spool.Advance();  // record 2 in flight
    spool.Consume(first);                 // record 0 acknowledged again
    EXPECT_EQ(2u, spool.Records());
    spool.Sync();
    spool.Rewind();                       // the connection was lost
    spool.Consume(third);                 // a late acknowledgement from before the loss
    EXPECT_EQ(2u, spool.Records());
    EXPECT_EQ(Records(1, 3), Read(spool));
    EXPECT_EQ(0u, spool.Records());
}

// A crash leaves the files as the last Sync wrote them: a copy of the folder taken then is what a
// restarted center finds. Records consumed after that Sync are read again; nothing is lost.
TEST_F(SpoolTest, CrashAfterSyncLosesNothing)
{
    Spool spool;
    ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment));
    AppendAll(spool, 0, 300);
    Read(spool, 100);
    spool.Sync();
    Read(spool, 50);  // consumed, but the cursor on disk does not say so yet
    std::string crashed = dir / "crashed";
    fs::copy(folder, crashed);

    Spool restarted;
    ASSERT_TRUE(restarted.Open(crashed.c_str(), 1 << 30, kSmallSegment));
    EXPECT_EQ(Records(100, 300), Read(restarted));

    // A damaged cursor sends everything again, with a report.
    restarted.Close();
    fs::remove_all(crashed);
    fs::copy(folder, crashed);
    std::ofstream(crashed + "/cursor", std::ios::binary | std::ios::trunc) << "not a cursor at all!";
    std::string console = printed([&] { ASSERT_TRUE(restarted.Open(crashed.c_str(), 1 << 30, kSmallSegment)); });
    EXPECT_NE(std::string::npos, console.find("cursor is damaged")) << console;
    EXPECT_EQ(Records(0, 300), Read(restarted));
}

// Each kind of damage of the last records is cut at the last whole record, reported, and never read;
// the spool then goes on after the cut.
TEST_F(SpoolTest, DamagedTailIsCutWithAReport)
{
    struct Case {
        const char* damage;
        int keep;  // whole records that remain of 10
        std::function<void(std::fstream&, uint64_t lastRecord, uint64_t size)> apply;
    } cases[] = {
        {"torn in the payload", 9, [](std::fstream&, uint64_t, uint64_t) {}},
        {"torn in the header", 9, [](std::fstream&, uint64_t, uint64_t) {}},
        {"payload byte flipped", 9,
         [](std::fstream& f, uint64_t last, uint64_t) {
             f.seekp(static_cast<std::streamoff>(last + Spool::kRecordHeader));
             f.put('#');
         }},
        {"checksum wrong", 9,
         [](std::fstream& f, uint64_t last, uint64_t) {
             f.seekp(static_cast<std::streamoff>(last + 1));
             f.put('\x55');
         }},
        {"length zero", 9,
         [](std::fstream& f, uint64_t last, uint64_t) {
             f.seekp(static_cast<std::streamoff>(last + 4));
             f.write("\0\0\0\0", 4);
         }},
        {"length beyond a datagram", 9,
         [](std::fstream& f, uint64_t last, uint64_t) {
             f.seekp(static_cast<std::streamoff>(last + 4));
             f.write("\xff\xff\x01\x00", 4);
         }},
        {"garbage after the last record", 10,
         [](std::fstream& f, uint64_t, uint64_t size) {
             f.seekp(static_cast<std::streamoff>(size));
             f.write("\x00\x00\x00\x00\x05\x00\x00\x00zz", 10);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        fs::remove_all(folder);
        uint64_t lastRecord = 0;
        {
            Spool spool;
            ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment));
            AppendAll(spool, 0, 9);
            spool.Sync();
            lastRecord = spool.Bytes();
            AppendAll(spool, 9, 10);
        }
        std::vector<std::string> segments = segmentFiles(folder);
        ASSERT_EQ(1u, segments.size());
        std::string path = folder + "/" + segments[0];
        uint64_t size = fs::file_size(path);
        if (strcmp(c.damage, "torn in the payload") == 0)
            fs::resize_file(path, size - 3);
        else if (strcmp(c.damage, "torn in the header") == 0)
            fs::resize_file(path, lastRecord + 5);
        else {
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            c.apply(file, lastRecord, size);
        }

        Spool spool;
        std::string console = printed([&] { ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment)); });
        EXPECT_NE(std::string::npos, console.find("bytes cut")) << console;
        uint64_t kept = c.keep == 10 ? size : lastRecord;
        EXPECT_EQ(kept, fs::file_size(path));
        AppendAll(spool, 100, 102);
        std::vector<std::string> expected = Records(0, c.keep);
        expected.push_back(record(100));
        expected.push_back(record(101));
        EXPECT_EQ(expected, Read(spool));
    }
}

// Past the size bound new records are refused; consuming makes room again.
TEST_F(SpoolTest, SizeBound)
{
    const uint64_t maxBytes = 4 * kSmallSegment;
    Spool spool;
    ASSERT_TRUE(spool.Open(folder.c_str(), maxBytes, kSmallSegment));
    int appended = 0;
    while (spool.Append(record(1).data(), record(1).size()) == Spool::kAppended)
        ++appended;
    EXPECT_EQ(Spool::kFull, spool.Append("x", 1));
    EXPECT_LE(spool.Bytes(), maxBytes);
    EXPECT_GT(spool.Bytes() + Spool::kRecordHeader + record(1).size(), maxBytes);
    spool.Sync();
    uint64_t onDisk = 0;
    for (const std::string& name : segmentFiles(folder))
        onDisk += fs::file_size(folder + "/" + name);
    EXPECT_LE(onDisk, maxBytes);

    EXPECT_EQ(static_cast<size_t>(appended / 2), Read(spool, appended / 2).size());
    spool.Sync();
    EXPECT_EQ(Spool::kAppended, spool.Append("x", 1));
}

// A write that fails (here: the file size limit, as a full disk would) gives up the records it held,
// counts them as lost and reports it; the file keeps its whole records and the spool goes on afterwards.
TEST_F(SpoolTest, FailedWritesLoseOnlyTheirRecords)
{
    Spool spool;
    ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, 1 << 20));
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limited = saved;
    limited.rlim_cur = 300 * 1024;
    sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    std::vector<std::string> appendedRecords;
    std::string console = printed([&] {
        for (int i = 0; i < 5000; ++i)
            if (spool.Append(record(i).data(), record(i).size()) == Spool::kAppended)
                appendedRecords.push_back(record(i));
        spool.Sync();
    });
    size_t appended = appendedRecords.size();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_NE(std::string::npos, console.find("writing failed")) << console;
    uint64_t lost = spool.TakeLost();
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(appended - lost, spool.Records());
    // What is left is whole records in their order, with the lost ones missing.
    std::vector<std::string> read = Read(spool);
    EXPECT_EQ(appended - lost, read.size());
    size_t next = 0;
    for (const std::string& r : read) {
        while (next < appended && appendedRecords[next] != r)
            ++next;
        ASSERT_LT(next, appended) << "a record out of order or damaged";
        ++next;
    }
    AppendAll(spool, 0, 10);
    EXPECT_EQ(Records(0, 10), Read(spool));
}

// A folder that is a symbolic link, belongs to another user, is writable by others, or is in use by
// another spool is refused with a report.
TEST_F(SpoolTest, UnsafeFolderIsRefused)
{
    Spool first;
    ASSERT_TRUE(first.Open(folder.c_str(), 1 << 30, kSmallSegment));
    Spool second;
    std::string console = printed([&] { EXPECT_FALSE(second.Open(folder.c_str(), 1 << 30, kSmallSegment)); });
    EXPECT_NE(std::string::npos, console.find("another process uses it")) << console;
    first.Close();
    EXPECT_TRUE(second.Open(folder.c_str(), 1 << 30, kSmallSegment));
    second.Close();

    std::string link = dir / "link";
    fs::create_directory_symlink(folder, link);
    console = printed([&] { EXPECT_FALSE(second.Open(link.c_str(), 1 << 30, kSmallSegment)); });
    EXPECT_NE(std::string::npos, console.find("cannot be opened")) << console;

    std::string open = dir / "open";
    fs::create_directory(open);
    chmod(open.c_str(), 0777);
    console = printed([&] { EXPECT_FALSE(second.Open(open.c_str(), 1 << 30, kSmallSegment)); });
    EXPECT_NE(std::string::npos, console.find("writable by other users")) << console;

    if (geteuid() == 0) {
        std::string foreign = dir / "foreign";
        fs::create_directory(foreign);
        chmod(foreign.c_str(), 0700);
        ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
        console = printed([&] { EXPECT_FALSE(second.Open(foreign.c_str(), 1 << 30, kSmallSegment)); });
        EXPECT_NE(std::string::npos, console.find("belongs to another user")) << console;
    }
}

}  // namespace

// A spool of another user reports under that user's source and label, and takes records up to its own
// maximum; the relay's spool keeps its 65535-byte bound.
TEST_F(SpoolTest, ASpoolOfAnotherUserHasItsOwnReportsAndRecordBound)
{
    const size_t kLonger = Spool::kMaxRecord + 21;
    const std::string longest(kLonger, 'x');
    {
        Spool relay;
        ASSERT_TRUE(relay.Open((dir / "relay").c_str(), 1 << 30, kSmallSegment));
        EXPECT_EQ(Spool::kFailed, relay.Append(longest.data(), Spool::kMaxRecord + 1));
        EXPECT_EQ(Spool::kAppended, relay.Append(longest.data(), Spool::kMaxRecord));
    }
    {
        Spool spool("ClickHouse", "ClickHouse", kLonger);
        ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment));
        EXPECT_EQ(Spool::kFailed, spool.Append(longest.data(), kLonger + 1));
        ASSERT_EQ(Spool::kAppended, spool.Append(longest.data(), kLonger));
        AppendAll(spool, 0, 3);
    }
    // Taken up again: the long record reads back whole; a torn tail is reported under the user's name.
    std::vector<std::string> segments = segmentFiles(folder);
    ASSERT_EQ(1u, segments.size());
    const std::string path = folder + "/" + segments[0];
    fs::resize_file(path, fs::file_size(path) - 1);
    Spool spool("ClickHouse", "ClickHouse", kLonger);
    std::string console = printed([&] { ASSERT_TRUE(spool.Open(folder.c_str(), 1 << 30, kSmallSegment)); });
    EXPECT_NE(std::string::npos, console.find("ClickHouse spool " + folder + ": segment")) << console;
    EXPECT_NE(std::string::npos, console.find("ClickHouse")) << console;
    EXPECT_EQ(std::string::npos, console.find("Relay spool")) << console;
    std::vector<std::string> expected = {longest, record(0), record(1)};
    EXPECT_EQ(expected, Read(spool));

    // The relay's own reports keep their words.
    Spool relay;
    console = printed([&] { ASSERT_TRUE(relay.Open((dir / "relay").c_str(), 1 << 30, kSmallSegment)); });
    EXPECT_NE(std::string::npos, console.find("Relay spool " + (dir / "relay") + " holds 1 log lines")) << console;
}
