// The log center with its ClickHouse sink, as real processes: scribehall on loopback, a private
// ClickHouse server, senders over ENet. Every line sent becomes exactly one row (after FINAL) with its
// fields and bytes intact, through an outage of ClickHouse and through a restart of the center while
// ClickHouse is away; the metrics endpoint shows the sink, and no output shows its password.

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "scribehall/ClickHouseHttp.h"
#include "tests/scribehall/ClickHouseServer.h"
#include "tests/scribehall/Harness.h"

using namespace scribehall_test;

namespace {

const char* const kPassword = "s3cret pass-word";

class CurlEnvironment : public testing::Environment {
public:
    void SetUp() override { ClickHouseHttp::GlobalInit(); }
};
testing::Environment* const curlEnvironment = testing::AddGlobalTestEnvironment(new CurlEnvironment);

std::string hostName()
{
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    return host;
}

// Lines "<prefix><number>" for numbers from `first` to `first + count - 1`.
std::vector<std::string> numbered(const std::string& prefix, int first, int count)
{
    std::vector<std::string> lines;
    for (int i = first; i < first + count; ++i)
        lines.push_back(prefix + std::to_string(i));
    return lines;
}

class ClickHouseProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        clickhouse.reset(new ClickHouseServer(clickhouseDir.path(), kPassword));
        ASSERT_TRUE(clickhouse->Start()) << readFile(clickhouseDir / "stdout.log");
        config = rootsIn(dir);
        statsPort = freeTcpPort();
    }

    // Starts (or starts again) the center with the sink on, and its metrics.
    void startCenter(ServerProcess& center, const std::string& output)
    {
        const std::string configPath = dir / "scribehall.conf";
        writeFile(configPath, configText(config) + statsBlock(statsPort) + "<ClickHouse Url = \"" + clickhouse->url() +
                                  "\" Database = \"default\" Table = \"lines\" User = \"scribe\"\n" +
                                  "            Password = \"" + std::string(kPassword) + "\" BatchLines = \"5000\"" +
                                  " BatchMs = \"100\" SpoolDir = \"" + (dir / "spool") + "\" >\n");
        center.Start({configPath}, dir / output);
        ASSERT_TRUE(center.WaitReady()) << center.Output();
    }

    std::string query(const std::string& statement) { return clickhouse->query(statement); }
    std::string finalCount() { return query("SELECT count() FROM lines FINAL"); }

    TempDir dir;
    TempDir clickhouseDir;
    std::unique_ptr<ClickHouseServer> clickhouse;
    ServerConfig config;
    uint16_t statsPort = 0;
};

}  // namespace

TEST_F(ClickHouseProcessTest, EveryLineOfSeveralSendersBecomesOneRowWithItsFieldsAndBytes)
{
    ServerProcess center;
    startCenter(center, "center.out");

    // Bytes a datagram can carry in its text: everything but NUL, line breaks included.
    std::vector<std::string> odd = {"tab\there",        "line\nbreak\r\n", "back\\slash\\",  "\xff\xfe\x80 not utf-8",
                                          "", "bar|in|text",  "quote ' \" `",    "\x01\x7f control"};
    const int kSenders = 4;
    const int kPerSender = 25000;
    std::vector<std::thread> senders;
    bool sent[kSenders] = {};
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            sent[s] = sendLines(config.port, static_cast<char>('0' + s % 3), "sender" + std::to_string(s),
                                numbered("", s * kPerSender, kPerSender));
        });
    for (std::thread& sender : senders)
        sender.join();
    for (int s = 0; s < kSenders; ++s)
        ASSERT_TRUE(sent[s]) << s;
    // ... and the longest text a datagram can hold (65535 bytes with "1odd|").
    odd.push_back(std::string(65530, 'L'));
    std::vector<std::string> oddDatagrams;
    for (const std::string& text : odd)
        oddDatagrams.push_back("1odd|" + text);
    ASSERT_TRUE(sendDatagrams(config.port, oddDatagrams));
    const int total = kSenders * kPerSender + static_cast<int>(odd.size());

    ASSERT_TRUE(waitFor([&] { return finalCount() == std::to_string(total) + "\n"; }, 60000))
        << finalCount() << center.Output();
    EXPECT_EQ(query("SELECT count() FROM lines"), std::to_string(total) + "\n");  // no repeat at all here
    EXPECT_EQ(query("SELECT name, type, count(), uniqExact(text), min(toUInt32(text)), max(toUInt32(text)) "
                    "FROM lines WHERE name LIKE 'sender%' GROUP BY name, type ORDER BY name"),
              "sender0\t0\t25000\t25000\t0\t24999\n"
              "sender1\t1\t25000\t25000\t25000\t49999\n"
              "sender2\t2\t25000\t25000\t50000\t74999\n"
              "sender3\t0\t25000\t25000\t75000\t99999\n");
    std::string expected;
    for (const std::string& text : odd)
        expected += hex(text) + "\n";
    EXPECT_EQ(query("SELECT hex(text) FROM lines WHERE name = 'odd' ORDER BY seq"), expected);
    EXPECT_EQ(query("SELECT DISTINCT center FROM lines"), hostName() + "\n");
    EXPECT_EQ(query("SELECT count() FROM lines WHERE abs(toInt64(toUnixTimestamp(time)) - toInt64(now())) > 600"),
              "0\n");

    // The sink counts a batch once ClickHouse has answered its insert, which may come a moment after
    // the rows are visible to a query.
    Scrape metrics;
    EXPECT_TRUE(scrapeUntil(
        statsPort,
        [&](Scrape& page) {
            return hasText(page.text,
                           "scribehall_clickhouse_rows_inserted_total{} " + std::to_string(total) + ".0\n") &&
                   hasText(page.text, "scribehall_clickhouse_rows_waiting{} 0.0\n");
        },
        20000, &metrics))
        << metrics.text;
    EXPECT_TRUE(hasText(metrics.text, "scribehall_clickhouse_batches_failed_total{} 0.0\n")) << metrics.text;
    EXPECT_TRUE(hasText(metrics.text, "scribehall_clickhouse_rows_dropped_total{} 0.0\n")) << metrics.text;
    EXPECT_TRUE(hasText(metrics.text, "scribehall_clickhouse_last_error{error=\"\"} 0.0\n")) << metrics.text;

    // The day files are written as before (the writer hands a line to the sink before its file).
    EXPECT_TRUE(waitFor([&] { return numbersInLogs(config.platform, "sender0").size() == 25000u; }, 20000))
        << numbersInLogs(config.platform, "sender0").size();
    EXPECT_EQ(center.Stop(), 0);
    EXPECT_FALSE(hasText(center.Output(), "s3cret")) << center.Output();
}

TEST_F(ClickHouseProcessTest, AnOutageAndARestartOfTheCenterWhileClickHouseIsAwayLoseNoRow)
{
    ServerProcess center;
    startCenter(center, "center1.out");
    ASSERT_TRUE(sendLines(config.port, '0', "stream", numbered("", 0, 10000)));

    // ClickHouse is killed in the middle of a stream (once part of it arrived) and comes back a few
    // seconds later; lines sent after the kill meet it away whatever the timing.
    std::thread sender([&] { EXPECT_TRUE(sendLines(config.port, '0', "stream", numbered("", 10000, 20000))); });
    waitFor([&] { return finalCount() != "10000\n"; }, 10000);
    clickhouse->Stop();
    sender.join();
    ASSERT_TRUE(sendLines(config.port, '0', "stream", numbered("", 30000, 5000)));
    Scrape metrics;
    ASSERT_TRUE(scrapeUntil(
        statsPort,
        [](Scrape& page) {
            return hasText(page.text, "} 1.0\n") &&
                   !hasText(page.text, "scribehall_clickhouse_batches_failed_total{} 0.0");
        },
        15000, &metrics))
        << metrics.text;
    ASSERT_TRUE(clickhouse->Start());
    ASSERT_TRUE(waitFor([&] { return finalCount() == "35000\n"; }, 60000)) << finalCount();

    // ClickHouse goes away again; the center is stopped and started again meanwhile, and its rows wait
    // in the spool until both are back.
    clickhouse->Stop();
    ASSERT_TRUE(sendLines(config.port, '0', "stream", numbered("", 35000, 10000)));
    EXPECT_EQ(center.Stop(), 0);
    EXPECT_TRUE(hasText(center.Output(), "rows wait in")) << center.Output();
    ServerProcess again;
    startCenter(again, "center2.out");
    ASSERT_TRUE(sendLines(config.port, '0', "stream", numbered("", 45000, 5000)));
    ASSERT_TRUE(clickhouse->Start());
    ASSERT_TRUE(waitFor([&] { return finalCount() == "50000\n"; }, 60000)) << finalCount();
    EXPECT_EQ(query("SELECT count(), uniqExact(text), min(toUInt32(text)), max(toUInt32(text)) FROM lines FINAL"),
              "50000\t50000\t0\t49999\n");
    EXPECT_EQ(again.Stop(), 0);
    for (const std::string& output : {center.Output(), again.Output()})
        EXPECT_FALSE(hasText(output, "s3cret")) << output;
}

// A "ClickHouse" block with an unusable setting stops the start with a line naming it.
TEST(ClickHouseProcessConfig, AnUnusableSettingStopsTheStart)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    const std::pair<std::string, std::string> cases[] = {
        {"Url = \"ftp://127.0.0.1:1\"", "\"Url\""},
        {"Url = \"http://scribe:s3cret@127.0.0.1:1\"", "\"Url\""},
        {"Url = \"http://127.0.0.1:1\" Table = \"x;DROP TABLE y\"", "\"Table\""},
        {"Url = \"http://127.0.0.1:1\" BatchLines = \"0\"", "\"BatchLines\""},
    };
    for (const auto& c : cases) {
        writeFile(dir / "scribehall.conf", configText(config) + "<ClickHouse " + c.first + " >\n");
        ServerProcess center;
        center.Start({dir / "scribehall.conf"}, dir / "center.out");
        EXPECT_EQ(center.WaitExit(), 1) << c.first;
        EXPECT_TRUE(hasText(center.Output(), "Setting " + c.second + " of block \"ClickHouse\" is not usable."))
            << center.Output();
        EXPECT_FALSE(hasText(center.Output(), "s3cret")) << center.Output();
    }
}
