// The relay with a spool on disk, with real log centers on loopback: what waits for an absent upstream
// center survives a stop and a damaged spool tail, a killed relaying center sends again only what was not
// yet consumed, and an upstream center that stalls loses nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/scribehall/Harness.h"

using namespace scribehall_test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> numbered(const std::string& label, int first, int end)
{
    std::vector<std::string> lines;
    char text[64];
    for (int i = first; i < end; ++i) {
        snprintf(text, sizeof(text), "%s %06d relayed through the spool", label.c_str(), i);
        lines.push_back(text);
    }
    return lines;
}

// Every line under `root`, file after file in path order (a day's file holds its lines in order).
std::vector<std::string> allLines(const std::string& root)
{
    std::vector<std::string> lines;
    for (const auto& file : readTree(root))
        for (const std::string& line : splitLines(file.second))
            lines.push_back(line);
    return lines;
}

// Flushes the upstream center until its files hold at least `count` lines.
bool holdsAtLeast(const ServerConfig& upstream, size_t count, int timeoutMs)
{
    return waitFor([&] { return sendFlush(upstream.port) && allLines(upstream.platform).size() >= count; },
                   timeoutMs);
}

// Flushes the upstream center until its files hold at least `count` different lines; *counts tells how
// often each line came.
bool holdsDifferent(const ServerConfig& upstream, size_t count, int timeoutMs, std::map<std::string, int>* counts)
{
    return waitFor(
        [&] {
            if (!sendFlush(upstream.port))
                return false;
            counts->clear();
            for (const std::string& line : allLines(upstream.platform))
                ++(*counts)[line];
            return counts->size() >= count;
        },
        timeoutMs);
}

uint64_t segmentBytes(const std::string& folder)
{
    uint64_t total = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".seg")
            total += fs::file_size(entry.path());
    return total;
}

// Bytes of every file under `root`.
uint64_t treeBytes(const std::string& root)
{
    uint64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error))
            total += it->file_size(error);
    return total;
}

std::string lastSegment(const std::string& folder)
{
    std::string last;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".seg")
            last = std::max(last, entry.path().string());
    return last;
}

// A relaying center whose "RelayServer" block names a spool folder; `options` are more settings of that
// block for one start.
struct RelayCenter : Center {
    explicit RelayCenter(uint16_t upstreamPort) : upstreamPort(upstreamPort) {}

    void Start(const std::string& outputName, const std::string& options = std::string())
    {
        blocks = "<RelayServer bRelay = \"1\" Host = \"127.0.0.1\" Port = \"" + std::to_string(upstreamPort) +
                 "\" SpoolDir = \"" + spool() + "\" " + options + " >\n";
        Center::Start(outputName);
    }
    std::string spool() const { return dir / "spool"; }

    const uint16_t upstreamPort;
};

// The relaying center takes `lines` while the upstream center is away and is stopped: they wait in its
// spool. Its output is in first.out.
void spoolWhileAway(RelayCenter& relay, const std::vector<std::string>& lines)
{
    relay.Start("first.out");
    ASSERT_TRUE(sendLines(relay.config.port, '0', "relayed", lines));
    EXPECT_EQ(0, relay.server.Stop());
}

// An upstream center behind a link with latency, where ENet's small window of a narrow bandwidth bounds
// the rate whatever the machine's speed, and a relaying center that reaches it over that link.
struct SlowLinkCenters {
    SlowLinkCenters() : link(upstream.config.port), relay(link.port()) { link.SetDelay(20); }

    // `lines` wait in the relay's spool while the upstream center is away; then the upstream center
    // starts, and the relay starts again to send them at `kilobytesPerSecond`, its output in `outputName`.
    void SendBacklog(const std::vector<std::string>& lines, int kilobytesPerSecond, const std::string& outputName)
    {
        ASSERT_NO_FATAL_FAILURE(spoolWhileAway(relay, lines));
        upstream.Start();
        relay.Start(outputName, "BandwidthKBps = \"" + std::to_string(kilobytesPerSecond) + "\"");
    }

    Center upstream;
    LossyRelay link;
    RelayCenter relay;
};

// The upstream center is away while 60000 lines arrive: more than the relay would keep in memory. The
// relaying center is stopped, its spool's last segment gets a torn record, and it starts again before
// the upstream center comes: the upstream center gets every line exactly once, in order, and the spool
// is given back.
TEST(ScribehallRelaySpool, LinesWaitOnDiskAcrossAStopAndATornTail)
{
    Center upstream;
    RelayCenter relay(upstream.config.port);
    std::vector<std::string> lines = numbered("stop", 0, 60000);

    ASSERT_NO_FATAL_FAILURE(spoolWhileAway(relay, lines));
    {
        std::string output = relay.server.Output();
        EXPECT_NE(std::string::npos, output.find("60000 log lines wait in the relay spool")) << output;
        EXPECT_EQ(std::string::npos, output.find("lost")) << output;
    }
    {
        std::ofstream torn(lastSegment(relay.spool()), std::ios::binary | std::ios::app);
        torn.write("\x20\x00\x00\x00\x01\x02\x03\x04half a rec", 18);
    }

    relay.Start("second.out");
    upstream.Start();
    ASSERT_TRUE(holdsAtLeast(upstream.config, lines.size(), 30000)) << relay.server.Output();
    EXPECT_EQ(0, relay.server.Stop());
    EXPECT_EQ(0, upstream.server.Stop());

    EXPECT_TRUE(allLines(upstream.config.platform) == lines);
    std::string output = relay.server.Output();
    EXPECT_NE(std::string::npos, output.find("holds 60000 log lines")) << output;
    EXPECT_NE(std::string::npos, output.find(": 18 bytes cut.")) << output;
    EXPECT_NE(std::string::npos, output.find("No memory leaks.")) << output;
    EXPECT_EQ(8u, segmentBytes(relay.spool()));  // one empty segment is left
}

// A relaying center killed while it sends its spool: after a restart the upstream center holds what it
// got before the kill, then the spool again from its last consumed record; nothing is missing and only
// the records acknowledged after the cursor was last written come twice.
TEST(ScribehallRelaySpool, KilledCenterSendsAgainOnlyUnconsumedRecords)
{
    SlowLinkCenters centers;
    Center& upstream = centers.upstream;
    RelayCenter& relay = centers.relay;
    std::vector<std::string> lines = numbered("kill", 0, 40000);
    // A narrow link, so that the spool is still being sent when the center is killed.
    ASSERT_NO_FATAL_FAILURE(centers.SendBacklog(lines, 32, "killed.out"));
    ASSERT_TRUE(holdsAtLeast(upstream.config, 2000, 20000)) << relay.server.Output();
    relay.server.Signal(SIGKILL);
    relay.server.WaitExit();
    // What the upstream center received from the killed center is queued before the flush command, but
    // its writer may still be at work when the command is acknowledged: read until the files stay put.
    std::vector<std::string> before;
    ASSERT_TRUE(waitFor(
        [&] {
            std::vector<std::string> previous = before;
            before = sendFlush(upstream.config.port) ? allLines(upstream.config.platform) : std::vector<std::string>();
            usleep(300000);
            return !before.empty() && before == previous;
        },
        30000));
    ASSERT_LT(before.size(), lines.size()) << "the spool was sent before the kill; narrow the link\n" << readFile(relay.dir / "killed.out");

    relay.Start("restarted.out");
    ASSERT_TRUE(holdsAtLeast(upstream.config, lines.size(), 30000)) << relay.server.Output();
    EXPECT_EQ(0, relay.server.Stop());
    EXPECT_EQ(0, upstream.server.Stop());

    // lines[0, m) before the kill, then lines[k, N) from the spool, with k <= m.
    std::vector<std::string> got = allLines(upstream.config.platform);
    size_t m = before.size();
    ASSERT_GE(got.size(), lines.size());
    size_t again = got.size() - lines.size();
    ASSERT_LE(again, m);
    size_t k = m - again;
    std::vector<std::string> expected(lines.begin(), lines.begin() + static_cast<long>(m));
    expected.insert(expected.end(), lines.begin() + static_cast<long>(k), lines.end());
    size_t differ = 0;
    while (differ < got.size() && differ < expected.size() && got[differ] == expected[differ])
        ++differ;
    EXPECT_EQ(expected.size(), differ) << "first difference at line " << differ << " (received before the kill " << m
                                       << ", sent again " << again << ")";
    // At most what ENet had in flight (1 MiB with 128 bytes per packet) and a few passes.
    EXPECT_LT(again, (1u << 20) / (lines[0].size() + 128) + 2000) << "more than the last unconsumed records came twice";
    RecordProperty("sent_again", static_cast<int>(again));
}

// The upstream center killed (SIGKILL) while the relaying center sends it a spooled backlog, and started
// again: its ENet had acknowledged lines it had not yet written, but the relay released only what the
// upstream center confirmed written, so every line arrives; the ones that came twice are counted by the
// test and reported by the relay.
TEST(ScribehallRelaySpool, UpstreamKilledWithASpooledBacklogLosesNothing)
{
    SlowLinkCenters centers;
    Center& upstream = centers.upstream;
    RelayCenter& relay = centers.relay;
    std::vector<std::string> lines = numbered("crash", 0, 40000);
    // A narrow link, so that the backlog is still being sent when the upstream center is killed.
    ASSERT_NO_FATAL_FAILURE(centers.SendBacklog(lines, 256, "relay.out"));
    ASSERT_TRUE(relay.server.WaitOutput("a line is released once it confirms it wrote it.")) << relay.server.Output();
    ASSERT_TRUE(waitFor([&] { return treeBytes(upstream.config.platform) >= 5000 * lines[0].size(); }, 20000))
        << relay.server.Output();
    upstream.server.Signal(SIGKILL);
    upstream.server.WaitExit();
    size_t beforeKill = allLines(upstream.config.platform).size();
    ASSERT_LT(beforeKill, lines.size()) << "the backlog was sent before the kill";
    upstream.Start();

    std::map<std::string, int> counts;
    ASSERT_TRUE(holdsDifferent(upstream.config, lines.size(), 60000, &counts))
        << counts.size() << " of " << lines.size() << "\n"
        << relay.server.Output();
    EXPECT_EQ(0, relay.server.Stop());
    EXPECT_EQ(0, upstream.server.Stop());

    size_t missing = 0, twice = 0;
    for (const std::string& line : lines) {
        missing += counts.count(line) == 0 ? 1 : 0;
        twice += counts[line] > 1 ? 1 : 0;
    }
    EXPECT_EQ(0u, missing);
    EXPECT_EQ(lines.size(), counts.size());
    RecordProperty("written_before_kill", static_cast<int>(beforeKill));
    RecordProperty("sent_twice", static_cast<int>(twice));
    std::string output = relay.server.Output();
    if (twice != 0) {
        EXPECT_TRUE(hasText(output, "were not confirmed written when the connection broke")) << output;
    }
}

// An upstream center that stops answering for a while (SIGSTOP) while 90000 lines arrive: more than
// ENet and the memory window together would hold. With the spool nothing is lost; what ENet had in
// flight may come twice (the connection may time out meanwhile).
TEST(ScribehallRelaySpool, StalledUpstreamLosesNothing)
{
    Center upstream;
    RelayCenter relay(upstream.config.port);
    upstream.Start();
    relay.Start("relay.out");

    std::vector<std::string> first = numbered("stall", 0, 5000);
    ASSERT_TRUE(sendLines(relay.config.port, '0', "relayed", first));
    ASSERT_TRUE(holdsAtLeast(upstream.config, first.size(), 20000)) << relay.server.Output();

    upstream.server.Signal(SIGSTOP);
    auto stopped = std::chrono::steady_clock::now();
    std::vector<std::string> during = numbered("stall", 5000, 95000);
    ASSERT_TRUE(sendLines(relay.config.port, '0', "relayed", during));
    std::this_thread::sleep_for(std::chrono::seconds(12) - (std::chrono::steady_clock::now() - stopped));
    upstream.server.Signal(SIGCONT);

    std::vector<std::string> after = numbered("stall", 95000, 100000);
    ASSERT_TRUE(sendLines(relay.config.port, '0', "relayed", after));
    std::vector<std::string> lines = numbered("stall", 0, 100000);
    std::map<std::string, int> counts;
    ASSERT_TRUE(holdsDifferent(upstream.config, lines.size(), 45000, &counts))
        << counts.size() << " of " << lines.size() << "\n"
        << relay.server.Output();
    EXPECT_EQ(0, relay.server.Stop());
    EXPECT_EQ(0, upstream.server.Stop());

    size_t twice = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(1u, counts.count(line)) << line;
        twice += counts[line] > 1 ? 1 : 0;
    }
    EXPECT_EQ(lines.size(), counts.size());
    RecordProperty("sent_twice", static_cast<int>(twice));
    EXPECT_EQ(std::string::npos, relay.server.Output().find("were not relayed")) << relay.server.Output();
}

}  // namespace

namespace {

// Past "SpoolMaxMB" new lines are dropped and reported; what the spool holds stays within the bound and is
// still delivered.
TEST(ScribehallRelaySpool, FullSpoolDropsNewLinesWithAReport)
{
    Center upstream;
    RelayCenter relay(upstream.config.port);
    std::vector<std::string> lines = numbered("full", 0, 30000);  // about 1.6 MB of records

    relay.Start("relay.out", "SpoolMaxMB = \"1\"");
    ASSERT_TRUE(sendLines(relay.config.port, '0', "relayed", lines));
    ASSERT_TRUE(relay.server.WaitOutput("log lines were not relayed: the relay spool")) << relay.server.Output();
    EXPECT_EQ(0, relay.server.Stop());
    EXPECT_LE(segmentBytes(relay.spool()), 1u << 20);

    relay.Start("restarted.out", "SpoolMaxMB = \"1\"");
    upstream.Start();
    // The writer thread reports the spool once it has read it, in any order with the main loop's start.
    ASSERT_TRUE(relay.server.WaitOutput("log lines (", 30000)) << relay.server.Output();
    std::string output = relay.server.Output();
    size_t at = output.find("holds ");
    ASSERT_NE(std::string::npos, at) << output;
    size_t held = std::stoul(output.substr(at + 6));
    ASSERT_TRUE(holdsAtLeast(upstream.config, held, 30000)) << relay.server.Output();
    EXPECT_EQ(0, relay.server.Stop());
    EXPECT_EQ(0, upstream.server.Stop());
    // The oldest lines, in order: the newest were the ones dropped.
    EXPECT_TRUE(allLines(upstream.config.platform) == std::vector<std::string>(lines.begin(), lines.begin() + held));
}

}  // namespace
