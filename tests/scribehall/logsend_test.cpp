// logsend, the sender: its usage errors, a failed connection, and the raw mode, against a real server.

#include <gtest/gtest.h>

#include "tests/scribehall/Harness.h"

using namespace scribehall_test;

namespace {

TEST(Logsend, UsageErrorsExitWithTwo)
{
    const std::vector<std::string> cases[] = {
        {},                      // no log name
        {"a"},                   // one-byte name
        {"dir/name"},            // "/" in the name
        {"bar|name"},            // "|" in the name
        {"-t", "12", "name"},    // type of two digits
        {"-p", "0", "name"},     // port out of range
        {"--flush", "name"},     // the flush command takes no name
        {"--raw", "--flush"},    // two modes
        {"--load", "0", "name"}, // no lines
        {"--bogus"},
    };
    for (const std::vector<std::string>& args : cases) {
        RunResult result = runLogsend(args);
        EXPECT_EQ(2, result.status) << testing::PrintToString(args) << result.output;
    }
}

TEST(Logsend, NoServerExitsWithOne)
{
    RunResult result = runLogsend({"-p", std::to_string(freeUdpPort()), "-w", "1", "login"}, "nobody listens\n");
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos, result.output.find("no answer from 127.0.0.1:")) << result.output;
}

// --raw sends each line as a whole datagram, commands included; --load reports its rate.
TEST(Logsend, RawLinesAndLoadReport)
{
    TempDir dir;
    ServerConfig config;
    config.port = freeUdpPort();
    config.platform = dir / "platform";
    config.gmt = dir / "gmt";
    ServerProcess server;
    startServer(server, dir, config);
    time_t now = time(nullptr);
    std::string port = std::to_string(config.port);
    std::string path = config.gmt + "/" + monthDir(now) + dayFile("raw", now);

    RunResult raw = runLogsend({"-p", port, "--raw"}, "1raw|first\n1raw|second\n>1\n");
    EXPECT_EQ(0, raw.status) << raw.output;
    EXPECT_TRUE(waitFor([&] { return readFile(path) == "first\nsecond\n"; }, 20000)) << readFile(path);

    RunResult load = runLogsend({"-p", port, "--load", "1000", "--size", "40", "--names", "3", "bulk"});
    EXPECT_EQ(0, load.status) << load.output;
    EXPECT_NE(std::string::npos, load.output.find("1000 lines of 40 bytes over 1 connections in ")) << load.output;
    EXPECT_NE(std::string::npos, load.output.find(" lines/s")) << load.output;
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(3u, readTree(config.platform).size());
}

}  // namespace
