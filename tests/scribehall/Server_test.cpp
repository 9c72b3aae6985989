// The log center's process entry and server loop, with real processes on loopback: configuration and
// start failures with their exit statuses, the plain start beside the shipped configuration, signals,
// and the orderly stop that keeps every received line.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "tests/scribehall/Harness.h"
#include "tools/logsend/Sender.h"

using namespace scribehall_test;

namespace {

// --help and -h print the usage, --version the version; nothing starts and the exit status is 0.
TEST(ScribehallServer, HelpAndVersion)
{
    const struct {
        const char* argument;
        std::vector<std::string> expected;
    } cases[] = {
        {"--help", {"Usage: scribehall [CONFIG]", "../conf/scribehall.conf", "LogPath", "SIGTERM", "NAME_YYYYMMDD.log"}},
        {"-h", {"Usage: scribehall [CONFIG]"}},
        {"--version", {"scribehall 1."}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ServerProcess server;
        server.Start({c.argument}, dir / "server.out");
        EXPECT_EQ(0, server.WaitExit()) << c.argument;
        std::string output = server.Output();
        for (const std::string& text : c.expected)
            EXPECT_TRUE(hasText(output, text)) << c.argument << ": " << output;
        EXPECT_FALSE(hasText(output, "Loading Config Files...")) << output;
        EXPECT_FALSE(hasText(output, "Limit was")) << output;
        EXPECT_FALSE(hasText(output, "memory leaks")) << output;
    }
}

TEST(ScribehallServer, MissingConfigurationExitsWithFailure)
{
    TempDir dir;
    ServerProcess server;
    std::string missing = dir / "absent.conf";
    server.Start({missing}, dir / "server.out");
    EXPECT_EQ(1, server.WaitExit());
    std::string output = server.Output();
    EXPECT_TRUE(hasText(output, "Loading Config Files...")) << output;
    EXPECT_TRUE(hasText(output, "Could not open " + missing + ".")) << output;
    EXPECT_TRUE(hasText(output, "ERR ")) << output;
    EXPECT_FALSE(hasText(output, "Enter main loop...")) << output;
}

TEST(ScribehallServer, MissingRootStopsBeforeReceiving)
{
    for (const char* key : {"Platform", "Gmt"}) {
        TempDir dir;
        ServerConfig config = rootsIn(dir);
        (std::string(key) == "Platform" ? config.platform : config.gmt).clear();
        writeFile(dir / "scribehall.conf", configText(config));
        ServerProcess server;
        server.Start({dir / "scribehall.conf"}, dir / "server.out");
        EXPECT_EQ(1, server.WaitExit()) << key;
        std::string output = server.Output();
        EXPECT_TRUE(hasText(output, "\"" + std::string(key) + "\" of block \"LogPath\"")) << output;
        EXPECT_FALSE(hasText(output, "Enter main loop...")) << output;
    }
}

// A configuration of every block the center reads, with `block`/`key` set to `value`.
std::string configWith(const ServerConfig& config, const std::string& block, const std::string& key,
                       const std::string& value)
{
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> blocks = {
        {"LogLevel", {{"Screen", "3"}}},
        {"Listen", {{"WorldServerPort", std::to_string(config.port)}, {"Host", "127.0.0.1"}}},
        {"LogPath", {{"Platform", config.platform}, {"Gmt", config.gmt}, {"Tmp", config.tmp}}},
        {"RelayServer", {{"bRelay", "0"}, {"Host", "127.0.0.1"}, {"Port", "6030"}, {"SpoolMaxMB", "1024"},
                         {"BandwidthKBps", "0"}}},
        {"Stats", {{"Port", "0"}, {"Host", "127.0.0.1"}}},
    };
    if (block == "ClickHouse")
        blocks.push_back({"ClickHouse", {{"Url", "http://127.0.0.1:1"}, {"BatchLines", "10"}, {"BatchMs", "100"},
                                         {"SpoolMaxMB", "1"}}});
    std::string text;
    for (auto& b : blocks) {
        text += "<" + b.first;
        bool found = false;
        for (auto& setting : b.second) {
            if (b.first == block && setting.first == key) {
                setting.second = value;
                found = true;
            }
            text += " " + setting.first + " = \"" + setting.second + "\"";
        }
        if (b.first == block && !found)
            text += " " + key + " = \"" + value + "\"";
        text += " >\n";
    }
    return text;
}

// Every setting the center reads as a number or a root, given a value it cannot use: the start stops
// with exit status 1 and a line naming the block and the key. One row per key (a few keys have more).
TEST(ScribehallServer, UnusableSettingsStopTheStart)
{
    TempDir files;
    const std::string aFile = files / "a-file";
    writeFile(aFile, "not a directory\n");
    const struct {
        const char* block;
        const char* key;
        std::string value;
    } cases[] = {
        {"LogLevel", "Screen", "abc"},
        {"LogLevel", "Screen", "4"},
        {"Listen", "WorldServerPort", "abc"},
        {"Listen", "WorldServerPort", "70000"},
        {"Listen", "WorldServerPort", "-1"},
        {"Listen", "WorldServerPort", "16431junk"},
        {"Listen", "WorldServerPort", ""},
        {"LogPath", "Platform", aFile},
        {"LogPath", "Gmt", aFile + "/below"},
        {"LogPath", "Tmp", aFile},
        {"RelayServer", "bRelay", "yes"},
        {"RelayServer", "Port", "abc"},
        {"RelayServer", "SpoolMaxMB", "0"},
        {"RelayServer", "BandwidthKBps", "-5"},
        {"Stats", "Port", "abc"},
        {"ClickHouse", "BatchLines", "10junk"},
        {"ClickHouse", "BatchMs", "5"},
        {"ClickHouse", "SpoolMaxMB", " 1"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ServerConfig config = rootsIn(dir);
        writeFile(dir / "scribehall.conf", configWith(config, c.block, c.key, c.value));
        ServerProcess server;
        server.Start({dir / "scribehall.conf"}, dir / "server.out");
        EXPECT_EQ(1, server.WaitExit()) << c.block << "/" << c.key << " = " << c.value;
        std::string output = server.Output();
        EXPECT_TRUE(hasText(output, "Setting \"" + std::string(c.key) + "\" of block \"" + c.block + "\" is not usable."))
            << c.block << "/" << c.key << " = " << c.value << "\n" << output;
        EXPECT_FALSE(hasText(output, "Enter main loop...")) << output;
    }
    // The same configuration with usable values starts.
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    writeFile(dir / "scribehall.conf", configWith(config, "LogLevel", "Screen", "0"));
    ServerProcess server;
    server.Start({dir / "scribehall.conf"}, dir / "server.out");
    EXPECT_TRUE(server.WaitReady()) << server.Output();
    EXPECT_EQ(0, server.Stop());
}

TEST(ScribehallServer, PortInUseExitsWithFailureAfterOrderlyShutdown)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(config.port);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));

    writeFile(dir / "scribehall.conf", configText(config));
    ServerProcess server;
    server.Start({dir / "scribehall.conf"}, dir / "server.out");
    EXPECT_EQ(1, server.WaitExit());
    close(holder);
    std::string output = server.Output();
    EXPECT_TRUE(hasText(output, "Bind udp address(" + std::to_string(config.port) + ") fail!")) << output;
    EXPECT_TRUE(hasText(output, "Shutdown complete.")) << output;
}

// A listen host that is no name of any address is refused, and the message says why.
TEST(ScribehallServer, UnresolvableListenHostIsRefused)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    std::string text = configText(config);
    size_t at = text.find("Host = \"127.0.0.1\"");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 18, "Host = \"no-such-host.invalid\"");
    writeFile(dir / "scribehall.conf", text);
    ServerProcess server;
    server.Start({dir / "scribehall.conf"}, dir / "server.out");
    EXPECT_EQ(1, server.WaitExit());
    std::string output = server.Output();
    EXPECT_TRUE(hasText(output, "Listen host \"no-such-host.invalid\" does not resolve to an address.")) << output;
    EXPECT_FALSE(hasText(output, "Enter main loop...")) << output;
}

// The shipped configuration, beside a copy of the program: a start without arguments from another
// working directory finds ../conf/scribehall.conf and writes under ./logs beside the executable.
TEST(ScribehallServer, PlainStartUsesShippedConfigurationBesideExecutable)
{
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "conf");
    fs::copy_file(SCRIBEHALL_BINARY, dir / "bin/scribehall");
    std::string shipped = readFile(std::string(TEST_SOURCE_DIR) + "/../conf/scribehall.conf");
    size_t at = shipped.find("\"6029\"");
    ASSERT_NE(std::string::npos, at);
    uint16_t port = freeUdpPort();
    shipped.replace(at, 6, "\"" + std::to_string(port) + "\"");
    at = shipped.find("\"9129\"");
    ASSERT_NE(std::string::npos, at);
    uint16_t statsPort = freeTcpPort();
    shipped.replace(at, 6, "\"" + std::to_string(statsPort) + "\"");
    writeFile(dir / "conf/scribehall.conf", shipped);

    ServerProcess server;
    server.Start({}, dir / "server.out", {}, dir / "bin/scribehall");
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    time_t now = time(nullptr);
    ASSERT_TRUE(sendLines(port, '0', "login", {"user 42 logged in"}));
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ("user 42 logged in\n",
              readFile(dir / ("bin/logs/platform/" + monthDir(now) + dayFile("login", now))));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "bin/logs/gmt"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "bin/logs/tmp"));
    EXPECT_TRUE(hasText(server.Output(), "No memory leaks.")) << server.Output();
    EXPECT_TRUE(hasText(server.Output(), "Metrics on http://127.0.0.1:" + std::to_string(statsPort) + "/metrics"))
        << server.Output();
}

// The open-file limit is raised to what can be had: an unprivileged user gets the hard limit.
TEST(ScribehallServer, OpenFileLimitRaisedToTheHardLimit)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    ServerProcess server;
    startUnprivileged(server, dir, config, "100:512");
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    EXPECT_EQ(0, server.Stop());
    EXPECT_TRUE(hasText(server.Output(), "Limit was 100 (max 512), setting to 512\nOpen file limit set to 512 (max 512)\n"))
        << server.Output();
}

// The install layout the systemd unit expects, and the unit as systemd reads it.
TEST(ScribehallServer, InstalledLayoutAndSystemdUnit)
{
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    std::string install = "cmake --install " TEST_BINARY_DIR " --prefix " + dir.path() + " > " + (dir / "install.out") +
                          " 2>&1";
    ASSERT_EQ(0, system(install.c_str())) << readFile(dir / "install.out");
    for (const char* file : {"bin/scribehall", "conf/scribehall.conf", "conf/scribehall.service"})
        EXPECT_TRUE(std::filesystem::exists(dir / file)) << file;
    std::string unit = readFile(dir / "conf/scribehall.service");
    for (size_t at; (at = unit.find("/opt/scribehall")) != std::string::npos;)
        unit.replace(at, 15, dir.path());
    writeFile(dir / "scribehall.service", unit);
    std::string verify = "systemd-analyze verify " + (dir / "scribehall.service") + " > " + (dir / "verify.out") + " 2>&1";
    EXPECT_EQ(0, system(verify.c_str()));
    EXPECT_EQ("", readFile(dir / "verify.out"));
    for (const char* setting : {"User=scribehall", "Restart=on-failure", "LimitNOFILE=", "WorkingDirectory="})
        EXPECT_TRUE(hasText(unit, setting)) << setting;
}

TEST(ScribehallServer, IgnoredSignalsLeaveItRunning)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    ServerProcess server;
    startServer(server, dir, config);
    for (int sig : {SIGHUP, SIGUSR1, SIGPIPE, SIGUSR2})
        server.Signal(sig);
    time_t now = time(nullptr);
    ASSERT_TRUE(sendLines(config.port, '1', "gm", {"still here"}));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(0, server.Stop(SIGTERM));
    EXPECT_EQ("still here\n", readFile(config.gmt + "/" + monthDir(now) + dayFile("gm", now)));
}

// Every line the center acknowledged before the stop signal is in its file when the process ends.
TEST(ScribehallServer, StopWritesEveryReceivedLine)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    ServerProcess server;
    startServer(server, dir, config);
    const int lines = 20000;
    RunResult sent = runLogsend({"-p", std::to_string(config.port), "--load", std::to_string(lines), "--names", "4",
                                 "--size", "60", "--connections", "2", "load"});
    ASSERT_EQ(0, sent.status) << sent.output;
    EXPECT_EQ(0, server.Stop(SIGTERM));

    std::set<long> seen;
    size_t total = 0;
    for (const auto& file : readTree(config.platform))
        for (const std::string& line : splitLines(file.second)) {
            ++total;
            seen.insert(strtol(line.c_str(), nullptr, 10));
        }
    EXPECT_EQ(static_cast<size_t>(lines), total);
    EXPECT_EQ(static_cast<size_t>(lines), seen.size());
    EXPECT_TRUE(hasText(server.Output(), "Receive packet count:" + std::to_string(lines)));
}

// Senders streaming at full speed when the stop signal comes: every line the center acknowledged is in
// its file when the process has ended, though ENet acknowledges datagrams that arrive behind a lost one
// and holds them until the gap is filled.
TEST(ScribehallServer, StopUnderFullLoadKeepsEveryAcknowledgedLine)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    ServerProcess server;
    startServer(server, dir, config);
    std::vector<std::unique_ptr<LineStream>> streams;
    for (int i = 0; i < 3; ++i)
        streams.emplace_back(new LineStream(config.port, "stream" + std::to_string(i)));
    for (auto& stream : streams) {
        ASSERT_TRUE(stream->WaitConnected());
        ASSERT_TRUE(waitFor([&] { return stream->highestAcknowledged() > 2000; }, 30000));
    }
    usleep(2000000);
    EXPECT_EQ(0, server.Stop(SIGTERM));
    for (auto& stream : streams)
        stream->Stop();

    for (int i = 0; i < 3; ++i) {
        std::set<uint64_t> written = numbersInLogs(config.platform, "stream" + std::to_string(i));
        size_t missing = 0;
        for (const LineStream::Acknowledged& line : streams[i]->acknowledged())
            missing += written.count(line.number) == 0 ? 1 : 0;
        EXPECT_GT(streams[i]->acknowledged().size(), 1000u);
        EXPECT_EQ(0u, missing) << "of " << streams[i]->acknowledged().size() << " acknowledged lines of stream " << i;
    }
}

// A sender datagram lost just before the stop signal, its resends lost for a while after it: the
// server has acknowledged the lines behind the gap and holds them; the stop waits for the gap to be
// filled and writes them all.
TEST(ScribehallServer, StopWaitsForLinesHeldBehindALostDatagram)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    ServerProcess server;
    startServer(server, dir, config);
    LossyRelay relay(config.port);
    LineStream stream(relay.port(), "gap");
    ASSERT_TRUE(stream.WaitConnected());
    usleep(300000);
    const int dropMs = 1500;
    relay.DropFor(dropMs);
    // The stop comes once a line behind the first lost datagram was acknowledged (at once on a quiet
    // machine, later under load), while the resends are still being lost.
    ASSERT_TRUE(waitFor(
        [&] {
            std::vector<uint64_t> lost = relay.Dropped();
            return !lost.empty() && stream.highestAcknowledged() > *std::min_element(lost.begin(), lost.end());
        },
        dropMs));
    uint64_t stoppedAt = nowMs();
    server.Signal(SIGTERM);
    EXPECT_EQ(0, server.WaitExit());
    stream.Stop();

    std::vector<uint64_t> dropped = relay.Dropped();
    ASSERT_FALSE(dropped.empty());
    uint64_t gap = *std::min_element(dropped.begin(), dropped.end());
    std::set<uint64_t> written = numbersInLogs(config.platform, "gap");
    size_t missing = 0, heldBeforeStop = 0;
    for (const LineStream::Acknowledged& line : stream.acknowledged()) {
        missing += written.count(line.number) == 0 ? 1 : 0;
        heldBeforeStop += line.number > gap && line.atMs < stoppedAt ? 1 : 0;
    }
    EXPECT_GT(heldBeforeStop, 0u) << "no line was acknowledged behind the gap before the stop";
    EXPECT_EQ(0u, missing) << "of " << stream.acknowledged().size() << " acknowledged lines";
    EXPECT_EQ(1u, written.count(gap));
}

// Two senders stream over links that lose 10 % and 20 % of the datagrams each way when the stop signal
// comes: there is always a datagram held behind a gap, so the stop cannot wait for the gaps to close.
// Every line the center acknowledged is on disk all the same: what was held is written out of order,
// and the stop says how many lines that was.
TEST(ScribehallServer, StopOverALossyLinkKeepsEveryAcknowledgedLine)
{
    for (int loss : {10, 20}) {
        TempDir dir;
        ServerConfig config = rootsIn(dir);
        ServerProcess server;
        startServer(server, dir, config);
        std::vector<std::unique_ptr<LossyRelay>> links;
        std::vector<std::unique_ptr<LineStream>> streams;
        for (int i = 0; i < 2; ++i) {
            links.emplace_back(new LossyRelay(config.port));
            streams.emplace_back(new LineStream(links[i]->port(), "lossy" + std::to_string(i)));
            ASSERT_TRUE(streams[i]->WaitConnected());
            links[i]->SetLoss(loss);
        }
        for (auto& stream : streams)
            ASSERT_TRUE(waitFor([&] { return stream->highestAcknowledged() > 1000; }, 30000));
        usleep(3000000);
        EXPECT_EQ(0, server.Stop(SIGTERM));
        for (auto& stream : streams)
            stream->Stop();

        std::string output = server.Output();
        for (int i = 0; i < 2; ++i) {
            std::set<uint64_t> written = numbersInLogs(config.platform, "lossy" + std::to_string(i));
            size_t missing = 0;
            for (const LineStream::Acknowledged& line : streams[i]->acknowledged())
                missing += written.count(line.number) == 0 ? 1 : 0;
            EXPECT_GT(streams[i]->acknowledged().size(), 100u) << loss << " %";
            EXPECT_EQ(0u, missing) << "of " << streams[i]->acknowledged().size() << " acknowledged lines of stream "
                                   << i << " at " << loss << " % loss\n" << output;
        }
        EXPECT_TRUE(hasText(output, "Stop took ")) << output;
        EXPECT_FALSE(hasText(output, "could not be written")) << output;
        size_t at = output.find(" lines held behind a gap were written out of order");
        size_t digits = at == std::string::npos ? 0 : output.find_last_not_of("0123456789", at - 1) + 1;
        RecordProperty("out_of_order_at_" + std::to_string(loss),
                       at == std::string::npos ? 0 : atoi(output.c_str() + digits));
    }
}

// ENet's allocations reach the tagged allocator only when the program itself defines ENet's hooks.
TEST(ScribehallServer, ProgramDefinesEnetAllocationHooks)
{
    FILE* symbols = popen("nm -D --defined-only " SCRIBEHALL_BINARY, "r");
    ASSERT_NE(nullptr, symbols);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), symbols)) > 0)
        text.append(buffer, n);
    ASSERT_EQ(0, pclose(symbols));
    EXPECT_TRUE(hasText(text, " T enet_malloc\n")) << text;
    EXPECT_TRUE(hasText(text, " T enet_free\n")) << text;
}

}  // namespace
