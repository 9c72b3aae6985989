// The ClickHouse sink against a real, private ClickHouse server: rows and their bytes, an outage in the
// middle of a stream, a restart of the sink while ClickHouse is away, and a table that does not fit.
// The record and row encodings are checked in-process against their layouts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Common/NGLog.h"
#include "scribehall/ClickHouseHttp.h"
#include "scribehall/ClickHouseRow.h"
#include "scribehall/ClickHouseSink.h"
#include "tests/scribehall/ClickHouseServer.h"
#include "tests/scribehall/Harness.h"

using namespace scribehall_test;

namespace {

class LogEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        log = ONEW CLog();
        log->log_level = 1;
        ClickHouseHttp::GlobalInit();
    }
    void TearDown() override { delete log; }

private:
    CLog* log = nullptr;
};
testing::Environment* const logEnvironment = testing::AddGlobalTestEnvironment(new LogEnvironment);

const char* const kPassword = "p4ss w0rd";

class ClickHouseSinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        server.reset(new ClickHouseServer(dir.path(), kPassword));
        ASSERT_TRUE(server->Start()) << readFile(dir / "stdout.log");
        settings.url = server->url().c_str();
        settings.database = "default";
        settings.table = "lines";
        settings.user = "scribe";
        settings.password = kPassword;
        settings.spoolDir = (dir / "spool").c_str();
        settings.batchLines = 1000;
        settings.batchMs = 50;
    }

    std::string count(const char* modifier = "FINAL") { return server->query(std::string("SELECT count() FROM lines ") + modifier); }

    TempDir dir;
    std::unique_ptr<ClickHouseServer> server;
    ClickHouseSink::Settings settings;
};

}  // namespace

TEST(ClickHouseRowTest, RecordsRoundTripAndRefuseShortInput)
{
    ClickHouseRow row = {0x0102030405060708ull, 9, 1700000000, 2, "name", 4, "a\tb\nc\\\xff", 7};
    String record;
    appendClickHouseRecord(record, row);
    ASSERT_EQ(record.size(), kClickHouseRecordHeader + 4 + 7);
    ClickHouseRow back;
    ASSERT_TRUE(parseClickHouseRecord(record.data(), record.size(), &back));
    EXPECT_EQ(back.centerId, row.centerId);
    EXPECT_EQ(back.sequence, 9u);
    EXPECT_EQ(back.time, 1700000000u);
    EXPECT_EQ(back.type, 2);
    EXPECT_EQ(std::string(back.name, back.nameLength), "name");
    EXPECT_EQ(std::string(back.text, back.textLength), "a\tb\nc\\\xff");
    // A record cut anywhere before the end of its name is refused, never read past.
    for (size_t length = 0; length < kClickHouseRecordHeader + 4; ++length)
        EXPECT_FALSE(parseClickHouseRecord(record.data(), length, &back)) << length;

    String binary;
    appendClickHouseRowBinary(binary, row, "h");
    const std::string expected = std::string("\x00\xf1\x53\x65", 4) + "\x02" + "\x04name" + "\x07" + "a\tb\nc\\\xff" +
                                 "\x01h" + "\x08\x07\x06\x05\x04\x03\x02\x01" + std::string("\x09\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(std::string(binary.data(), binary.size()), expected);
}

TEST(ClickHouseRowTest, OnlyPlainIdentifiersNameTables)
{
    for (const char* good : {"lines", "_x", "Logs_2026"})
        EXPECT_TRUE(isClickHouseIdentifier(good)) << good;
    for (const char* bad : {"", "1lines", "a.b", "a b", "x;DROP TABLE y", "a`b", "l\xc3\xa4"})
        EXPECT_FALSE(isClickHouseIdentifier(bad)) << bad;
}

TEST_F(ClickHouseSinkTest, EveryByteOfEveryLineArrivesThroughAnOutageAndARestart)
{
    const std::string texts[] = {"plain", "tab\there", "line\nbreak", "back\\slash", "\xff\xfe not utf-8", "", "|"};
    {
        ClickHouseSink sink(settings);
        ASSERT_TRUE(sink.Start());
        int sequence = 0;
        for (const std::string& text : texts)
            sink.Add(1, "odd", 3, text.data(), text.size(), 1700000000 + sequence++);
        ASSERT_TRUE(waitFor([&] { return count() == "7\n"; }, 20000)) << count();
        // The rows are visible before the sink has read ClickHouse's answer and counted them.
        EXPECT_TRUE(waitFor([&] { return sink.Counters().rowsInserted.load() == 7u; }, 20000))
            << sink.Counters().rowsInserted.load();
        EXPECT_EQ(sink.LastError(), "");

        // ClickHouse goes away in the middle of a stream and comes back.
        for (int i = 0; i < 3000; ++i) {
            const std::string text = "line " + std::to_string(i);
            sink.Add(0, "stream", 6, text.data(), text.size(), 1700000100);
            if (i == 1000)
                server->Stop();
        }
        ASSERT_TRUE(waitFor([&] { return sink.Counters().batchesFailed.load() > 0; }, 20000));
        EXPECT_NE(sink.LastError(), "");
        ASSERT_TRUE(server->Start());
        ASSERT_TRUE(waitFor([&] { return count() == "3007\n"; }, 90000)) << count();
        EXPECT_TRUE(waitFor([&] { return sink.Counters().rowsWaiting.load() == 0u; }, 20000))
            << sink.Counters().rowsWaiting.load();

        // The sink stops while ClickHouse is away: its rows wait in the spool for the next start.
        server->Stop();
        for (int i = 0; i < 500; ++i)
            sink.Add(2, "late", 4, "x", 1, 1700000200);
        sink.Stop();
    }
    ASSERT_TRUE(server->Start());
    ClickHouseSink again(settings);
    ASSERT_TRUE(again.Start());
    ASSERT_TRUE(waitFor([&] { return count() == "3507\n"; }, 90000)) << count();

    // Exactly once after FINAL, bytes intact, arrival times and types as given.
    EXPECT_EQ(server->query("SELECT count(), uniqExact(center_id, seq) FROM lines FINAL"), "3507\t3507\n");
    std::string expected;
    for (const std::string& text : texts)
        expected += hex(text) + "\n";
    EXPECT_EQ(server->query("SELECT hex(text) FROM lines FINAL WHERE name = 'odd' ORDER BY time"), expected);
    EXPECT_EQ(server->query("SELECT type, toUnixTimestamp(time), count() FROM lines FINAL GROUP BY type, time "
                            "ORDER BY type, time LIMIT 2"),
              "0\t1700000100\t3000\n1\t1700000000\t1\n");
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(server->query("SELECT DISTINCT center FROM lines"), std::string(host) + "\n");
}

TEST_F(ClickHouseSinkTest, ATableWithoutTheColumnsKeepsRowsWaiting)
{
    ASSERT_EQ(server->query("CREATE TABLE lines (time DateTime, name String) ENGINE = MergeTree() ORDER BY time"), "");
    ClickHouseSink sink(settings);
    ASSERT_TRUE(sink.Start());
    sink.Add(0, "kept", 4, "x", 1, 1700000000);
    ASSERT_TRUE(waitFor([&] { return sink.LastError() != ""; }, 20000));
    EXPECT_EQ(sink.LastError(), "table default.lines has no column type of type UInt8");
    EXPECT_EQ(sink.Counters().rowsWaiting.load(), 1u);
    EXPECT_EQ(count(""), "0\n");
}

// A ClickHouse that hangs (stopped, its connections open) while an insert runs holds a stop of the sink
// only for the stop's budget (5 s), not for a whole request timeout (60 s); the rows it did not take
// wait for the next start.
TEST_F(ClickHouseSinkTest, AHangingClickHouseDoesNotHoldTheStop)
{
    ClickHouseSink sink(settings);
    ASSERT_TRUE(sink.Start());
    sink.Add(0, "first", 5, "x", 1, 1700000000);
    ASSERT_TRUE(waitFor([&] { return count() == "1\n"; }, 20000)) << count();

    server->Signal(SIGSTOP);
    for (int i = 0; i < 100; ++i)
        sink.Add(0, "hung", 4, "y", 1, 1700000001);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // an insert hangs by now
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        sink.Stop();
        stopped = true;
    });
    const bool stoppedInTime = waitFor([&] { return stopped.load(); }, 30000);
    server->Signal(SIGCONT);
    stopper.join();
    ASSERT_TRUE(stoppedInTime);

    ClickHouseSink again(settings);
    ASSERT_TRUE(again.Start());
    ASSERT_TRUE(waitFor([&] { return count() == "101\n"; }, 30000)) << count();
}
