// The metrics endpoint, scraped from a real scribehall process with a plain HTTP client and parsed by
// the Prometheus text parser (scrape_metrics.py): every counter matches what was sent and dropped. The
// text itself is also rendered in-process from given counters.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scribehall/Metrics.h"
#include "tests/scribehall/Harness.h"
#include "tests/support/Loopback.h"
#include "tools/logsend/Sender.h"

using namespace scribehall_test;

namespace {

// A center with its metrics endpoint on a free port of its own.
struct MetricsCenter : Center {
    MetricsCenter() : statsPort(freeTcpPort()) { blocks = statsBlock(statsPort); }

    const uint16_t statsPort;
};

TEST(ScribehallMetrics, CountersMatchWhatWasSentAndDropped)
{
    MetricsCenter center;
    center.config.tmp.clear();
    center.Start();
    const ServerConfig& config = center.config;

    ASSERT_TRUE(sendLines(config.port, '0', "login", {"one", "two", "three", "four", "five"}));  // 19 + 5 bytes
    ASSERT_TRUE(sendLines(config.port, '1', "gm", {"a", "bb", "ccc"}));                      // 6 + 3 bytes
    ASSERT_TRUE(sendDatagrams(config.port, {
                                               "0a|short name",
                                               "xname|bad type",
                                               "0nobar",
                                               "0dir/name|slash",
                                               "5five|no root",
                                               "2temp|no root either",
                                               "0" + std::string(250, 'n') + "|too long for a file",
                                               ">1",
                                           }));
    const std::map<std::string, double> expected = {
        {"scribehall_datagrams_received_total{}", 16},
        {"scribehall_lines_written_total{type=\"0\"}", 5},
        {"scribehall_lines_written_total{type=\"1\"}", 3},
        {"scribehall_lines_written_total{type=\"2\"}", 0},
        {"scribehall_lines_lost_total{reason=\"no_space\"}", 0},
        {"scribehall_lines_lost_total{reason=\"write_failed\"}", 0},
        {"scribehall_lines_lost_total{reason=\"open_failed\"}", 0},
        {"scribehall_datagrams_dropped_total{reason=\"empty\"}", 0},
        {"scribehall_datagrams_dropped_total{reason=\"too_long\"}", 0},
        {"scribehall_datagrams_dropped_total{reason=\"no_bar\"}", 1},
        {"scribehall_datagrams_dropped_total{reason=\"name_length\"}", 1},
        {"scribehall_datagrams_dropped_total{reason=\"bad_type\"}", 1},
        {"scribehall_datagrams_dropped_total{reason=\"slash_in_name\"}", 1},
        {"scribehall_datagrams_dropped_total{reason=\"name_too_long_for_file\"}", 1},
        {"scribehall_datagrams_dropped_total{reason=\"no_root\"}", 2},
        {"scribehall_bytes_written_total{}", 24 + 9},
        {"scribehall_file_write_errors_total{}", 0},
        {"scribehall_open_files{}", 2},
        {"scribehall_connections_refused_total{}", 0},
        {"scribehall_queue_depth{}", 0},
        {"scribehall_relay_datagrams_sent_total{}", 0},
        {"scribehall_relay_datagrams_acknowledged_total{}", 0},
        {"scribehall_relay_datagrams_sent_again_total{}", 0},
        {"scribehall_relay_datagrams_dropped_total{}", 0},
        {"scribehall_relay_backlog_datagrams{where=\"memory\"}", 0},
        {"scribehall_relay_backlog_datagrams{where=\"spool\"}", 0},
        {"scribehall_relay_spool_bytes{}", 0},
    };
    // The writer takes the last datagrams within a pass or two.
    Scrape last;
    scrapeUntil(center.statsPort, [&](Scrape& page) { return page.samples == expected; }, 20000, &last);
    EXPECT_EQ(0, last.status) << last.text;
    EXPECT_EQ(expected, last.samples) << last.text;
    EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", last.contentType);
    EXPECT_EQ("counter", last.types["scribehall_datagrams_received"]);
    EXPECT_EQ("counter", last.types["scribehall_datagrams_dropped"]);
    EXPECT_EQ("gauge", last.types["scribehall_open_files"]);
    EXPECT_EQ("gauge", last.types["scribehall_relay_backlog_datagrams"]);

    Scrape elsewhere = scrape(center.statsPort, "/");
    EXPECT_NE(0, elsewhere.status);
    EXPECT_TRUE(hasText(elsewhere.text, "404")) << elsewhere.text;
    EXPECT_EQ(0, center.server.Stop());
}

// With 1,500 log files open the sockets of the endpoint are past descriptor 1024, where select() cannot
// serve them: the scrape still answers.
TEST(ScribehallMetrics, AnswersWithManyOpenFiles)
{
    MetricsCenter center;
    center.Start();
    const int names = 1500;
    std::vector<std::string> datagrams;
    for (int i = 0; i < names; ++i)
        datagrams.push_back("0name" + std::to_string(i) + "|one line");
    ASSERT_TRUE(sendDatagrams(center.config.port, datagrams));
    Scrape last;
    scrapeUntil(center.statsPort, [&](Scrape& page) { return page.samples["scribehall_open_files{}"] == names; }, 30000,
                &last);
    EXPECT_EQ(0, last.status) << last.text;
    EXPECT_EQ(names, last.samples["scribehall_open_files{}"]) << last.text;
    EXPECT_EQ(0, center.server.Stop());
}

// Clients that hold connections open, sending one byte now and then or nothing at all, do not keep a
// scraper out.
TEST(ScribehallMetrics, SlowAndIdleClientsDoNotKeepTheScraperOut)
{
    const struct {
        const char* what;
        int clients;
        const char* firstBytes;
    } cases[] = {
        {"20 clients trickling a request", 20, "G"},
        {"200 idle connections", 200, ""},
    };
    for (const auto& c : cases) {
        MetricsCenter center;
        center.Start();
        std::vector<int> sockets;
        for (int i = 0; i < c.clients; ++i) {
            int fd = test_support::connectLoopback(center.statsPort);
            ASSERT_GE(fd, 0) << c.what << ": " << strerror(errno);
            if (*c.firstBytes != '\0') {
                ASSERT_EQ(1, send(fd, c.firstBytes, 1, 0));
            }
            sockets.push_back(fd);
        }
        Scrape scraped = scrape(center.statsPort);
        EXPECT_EQ(0, scraped.status) << c.what << ": " << scraped.text;
        EXPECT_EQ(1, scraped.samples.count("scribehall_open_files{}")) << c.what << ": " << scraped.text;
        for (int fd : sockets)
            close(fd);
        EXPECT_EQ(0, center.server.Stop());
    }
}

// 4,200 connection attempts abandoned halfway through the handshake fill the server's table of 4,094
// peers: the attempts beyond it are counted as refused, and the half-open peers are reclaimed within
// seconds, so a real sender soon gets in (with ENet's own timeouts they would hold the table for about
// 30 seconds).
TEST(ScribehallMetrics, HalfOpenPeersAreReclaimedAndRefusalsCounted)
{
    MetricsCenter center;
    center.Start();
    const ServerConfig& config = center.config;
    ServerProcess& server = center.server;

    ASSERT_EQ(0, enet_initialize());
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = config.port;
    std::vector<ENetHost*> abandoning;
    for (int host = 0; host < 2; ++host) {
        abandoning.push_back(enet_host_create(nullptr, 2100, 2, 0, 0));
        ASSERT_NE(nullptr, abandoning.back());
        // In small rounds, so that the server's socket buffer takes every attempt.
        for (int i = 0; i < 2100; ++i) {
            ASSERT_NE(nullptr, enet_host_connect(abandoning.back(), &address, 2, 0));
            if (i % 100 == 99) {
                enet_host_flush(abandoning.back());
                usleep(10000);
            }
        }
        enet_host_flush(abandoning.back());
    }
    // Never serviced again: the server's answers go unacknowledged.
    Scrape refused;
    scrapeUntil(center.statsPort, [](Scrape& page) { return page.samples["scribehall_connections_refused_total{}"] > 0; },
                20000, &refused);
    EXPECT_GT(refused.samples["scribehall_connections_refused_total{}"], 0) << refused.text;
    EXPECT_TRUE(server.WaitOutput("connection attempts were refused: all 4094 peers are in use.", 20000))
        << server.Output();

    bool connected = false;
    {
        // A sender of its own for each attempt: a Sender connects once.
        std::unique_ptr<Sender> sender;
        std::string error;
        for (uint64_t end = nowMs() + 10000; !connected && nowMs() < end;) {
            sender.reset(new Sender());
            connected = sender->Connect("127.0.0.1", config.port, 1000, &error);
        }
        if (connected) {
            const std::string line = "0reclaimed|a sender after the flood";
            EXPECT_TRUE(sender->Send(line.data(), line.size()));
            EXPECT_TRUE(sender->WaitAcknowledged(5000));
            sender->Disconnect(2000);
        }
    }
    for (ENetHost* host : abandoning)
        enet_host_destroy(host);
    enet_deinitialize();
    EXPECT_TRUE(connected) << "no room for a sender 10 seconds after the flood";
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(1u, occurrences(readTree(config.platform).begin()->second, "a sender after the flood"));
}

// A small tmpfs, mounted for the test, over a folder; unmounted at the end of the scope.
class SmallDisk {
public:
    SmallDisk(const std::string& path, const char* size) : m_path(path)
    {
        std::filesystem::create_directories(path);
        std::string command = "mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + path + " 2>/dev/null";
        m_mounted = system(command.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            system(("umount " + m_path).c_str());
    }
    bool mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

// A disk that fills up: 60,000 lines of 100 bytes on 3 MB. The lines that reach the file whole are the
// ones counted written, the others are counted lost for want of space; once there is room again the
// next line starts on a line of its own, whatever fragment the failed writes left.
TEST(ScribehallMetrics, FullDiskCountsWhatReachedTheFileAndKeepsLinesApart)
{
    TempDir dir;
    SmallDisk disk(dir / "disk", "3m");
    if (!disk.mounted())
        GTEST_SKIP() << "this test needs to mount a tmpfs (root, or a container that allows mount)";
    MetricsCenter center;  // ends before the disk is unmounted
    const ServerConfig& config = center.config;
    center.config.platform = dir / "disk/platform";
    const std::string filler = dir / "disk/filler";
    writeFile(filler, std::string(512 * 1024, 'f'));
    center.Start();

    auto line = [](const std::string& label, int number) {
        std::string text = label + " " + std::to_string(number) + " ";
        return text + std::string(99 - text.size(), 'x');
    };
    const int before = 60000, after = 10;
    std::vector<std::string> datagrams;
    for (int i = 0; i < before; ++i)
        datagrams.push_back("0full|" + line("before", i));
    ASSERT_TRUE(sendDatagrams(config.port, datagrams));
    auto settled = [&](int total, Scrape* last) {
        return scrapeUntil(
            center.statsPort,
            [&](Scrape& page) {
                return page.samples["scribehall_lines_written_total{type=\"0\"}"] +
                           page.samples["scribehall_lines_lost_total{reason=\"no_space\"}"] >=
                       total;
            },
            30000, last);
    };
    Scrape full;
    ASSERT_TRUE(settled(before, &full)) << full.text;
    EXPECT_GT(full.samples["scribehall_lines_lost_total{reason=\"no_space\"}"], 0) << full.text;

    ASSERT_EQ(0, unlink(filler.c_str()));
    datagrams.clear();
    for (int i = 0; i < after; ++i)
        datagrams.push_back("0full|" + line("after", i));
    ASSERT_TRUE(sendDatagrams(config.port, datagrams));
    ASSERT_TRUE(sendFlush(config.port));
    Scrape last;
    ASSERT_TRUE(settled(before + after, &last)) << last.text;
    EXPECT_EQ(0, center.server.Stop());

    // Every line of the file is a whole line or, after a failed write, a fragment of one: never two
    // lines glued together. The whole ones are exactly those counted written, the "after" lines among them.
    size_t whole = 0, fragments = 0, wholeAfter = 0;
    for (const auto& file : readTree(config.platform))
        for (const std::string& text : splitLines(file.second)) {
            bool isWhole = text.size() == 99 && (text.compare(0, 7, "before ") == 0 || text.compare(0, 6, "after ") == 0) &&
                           text.back() == 'x';
            whole += isWhole ? 1 : 0;
            wholeAfter += isWhole && text.compare(0, 6, "after ") == 0 ? 1 : 0;
            fragments += isWhole ? 0 : 1;
            EXPECT_LE(text.size(), 99u) << "two lines glued together: " << text;
        }
    EXPECT_EQ(static_cast<size_t>(after), wholeAfter);
    EXPECT_LE(fragments, 1u);
    EXPECT_EQ(static_cast<double>(whole), last.samples["scribehall_lines_written_total{type=\"0\"}"]) << last.text;
    EXPECT_EQ(static_cast<double>(before + after - whole),
              last.samples["scribehall_lines_lost_total{reason=\"no_space\"}"])
        << last.text;
    RecordProperty("whole_lines", static_cast<int>(whole));
}

// Without a "Stats" block, or with Port 0, nothing listens.
TEST(ScribehallMetrics, OffWithoutPort)
{
    for (const std::string& block : {std::string(), std::string("<Stats Port = \"0\" >\n")}) {
        Center center;
        center.blocks = block;
        center.Start();
        Scrape none = scrape(freeTcpPort());
        EXPECT_NE(0, none.status) << none.text;
        EXPECT_FALSE(hasText(center.server.Output(), "Metrics on")) << center.server.Output();
        EXPECT_EQ(0, center.server.Stop());
    }
}

}  // namespace

// Label values (the sink's last error) in the text format's escapes, always valid UTF-8.
TEST(ScribehallMetricsText, LabelValuesAreEscaped)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"HTTP 500: Code: 60, e.displayText() = DB::Exception", "HTTP 500: Code: 60, e.displayText() = DB::Exception"},
        {"a \"quoted\" \\path\\", "a \\\"quoted\\\" \\\\path\\\\"},
        {"two\nlines", "two\\nlines"},
        {"tab\tand \xff\xc3\xa4 bytes", "tab?and ??? bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(metricLabelValue(c.first.c_str()).c_str()), c.second) << c.first;
}

// The text rendered from given counters and error text, in-process: each case names lines that must
// appear and lines that must not.
TEST(ScribehallMetricsText, RendersTheCountersAndTheSinksLastError)
{
    StoreCounters store;
    store.datagramsReceived = 7;
    store.linesWritten[1] = 5;
    store.datagramsQueued = 9;
    store.datagramsHandled = 7;
    RelayCounters relay;
    relay.sent = 4;
    relay.backlogSpool = 3;
    ClickHouseCounters clickHouse;
    clickHouse.rowsInserted = 12;
    clickHouse.batchesFailed = 2;
    clickHouse.rowsWaiting = 6;
    clickHouse.rowsDropped = 1;

    struct Case {
        const char* what;
        const RelayCounters* relay;
        const ClickHouseCounters* clickHouse;
        const char* error;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"store alone", nullptr, nullptr, "",
         {"scribehall_datagrams_received_total 7\n", "scribehall_lines_written_total{type=\"1\"} 5\n",
          "scribehall_queue_depth 2\n", "scribehall_relay_datagrams_sent_total 0\n",
          "scribehall_relay_backlog_datagrams{where=\"spool\"} 0\n"},
         {"scribehall_clickhouse_"}},
        {"with a relay", &relay, nullptr, "",
         {"scribehall_relay_datagrams_sent_total 4\n", "scribehall_relay_backlog_datagrams{where=\"spool\"} 3\n"},
         {"scribehall_clickhouse_"}},
        {"with a sink that succeeded", nullptr, &clickHouse, "",
         {"scribehall_clickhouse_rows_inserted_total 12\n", "scribehall_clickhouse_batches_failed_total 2\n",
          "scribehall_clickhouse_rows_waiting 6\n", "scribehall_clickhouse_rows_dropped_total 1\n",
          "scribehall_clickhouse_last_error{error=\"\"} 0\n"},
         {"} 1\n"}},
        {"with a sink that failed", &relay, &clickHouse, "HTTP 500: \"no\"\nsecond line",
         {"scribehall_clickhouse_last_error{error=\"HTTP 500: \\\"no\\\"\\nsecond line\"} 1\n"},
         {"scribehall_clickhouse_last_error{error=\"\"}"}},
    };
    for (const Case& c : cases) {
        const std::string text = renderMetrics(store, c.relay, c.clickHouse, c.error).c_str();
        for (const std::string& line : c.present)
            EXPECT_NE(std::string::npos, text.find(line)) << c.what << ": " << line << "\n" << text;
        for (const std::string& part : c.absent)
            EXPECT_EQ(std::string::npos, text.find(part)) << c.what << ": " << part << "\n" << text;
    }
}
