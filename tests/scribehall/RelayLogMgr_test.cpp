// The log relay, with two real log centers on loopback: a center relaying to an upstream center that
// starts later, stops in the middle of the stream and starts again. Every line reaches the upstream
// center exactly once.

#include <gtest/gtest.h>

#include "tests/scribehall/Harness.h"

using namespace scribehall_test;

namespace {

std::vector<std::string> batch(const std::string& label, int count)
{
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back("batch " + label + " line " + std::to_string(i));
    return lines;
}

// How often each line occurs in the files under `root`.
std::map<std::string, int> lineCounts(const std::string& root)
{
    std::map<std::string, int> counts;
    for (const auto& file : readTree(root))
        for (const std::string& line : splitLines(file.second))
            ++counts[line];
    return counts;
}

bool allPresent(const std::map<std::string, int>& counts, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        if (counts.count(line) == 0)
            return false;
    return true;
}

// Flushes the upstream center until every line of `lines` is in its files.
bool arrives(const ServerConfig& upstream, const std::vector<std::string>& lines, int timeoutMs)
{
    return waitFor([&] { return sendFlush(upstream.port) && allPresent(lineCounts(upstream.platform), lines); },
                   timeoutMs);
}

TEST(ScribehallRelay, UpstreamAwayAtStartAndMidStreamLosesNothing)
{
    TempDir relayDir, upstreamDir;
    ServerConfig upstream = rootsIn(upstreamDir);
    ServerConfig relay = rootsIn(relayDir);
    relay.relayPort = upstream.port;

    ServerProcess relayServer;
    startServer(relayServer, relayDir, relay);
    std::vector<std::string> sent = batch("A", 200);
    ASSERT_TRUE(sendLines(relay.port, '0', "relayed", sent));

    // The relay's first attempt fails (nobody answers for 2 seconds); it tries again 2 seconds later and
    // then sends what waited.
    ASSERT_TRUE(relayServer.WaitOutput("An error occurred while connecting log center.")) << relayServer.Output();
    {
        ServerProcess first;
        startServer(first, upstreamDir, upstream);
        ASSERT_TRUE(arrives(upstream, sent, 20000)) << relayServer.Output();
        EXPECT_EQ(0, first.Stop());
    }

    // Sent while the upstream center is gone but before the relay has noticed: ENet holds these
    // datagrams until it times the peer out, then gives them back; they go out after the reconnection.
    std::vector<std::string> during = batch("B", 200);
    ASSERT_TRUE(sendLines(relay.port, '0', "relayed", during));
    sent.insert(sent.end(), during.begin(), during.end());

    ServerProcess second;
    startServer(second, upstreamDir, upstream);
    ASSERT_TRUE(arrives(upstream, sent, 45000)) << relayServer.Output();
    std::vector<std::string> after = batch("C", 200);
    ASSERT_TRUE(sendLines(relay.port, '0', "relayed", after));
    sent.insert(sent.end(), after.begin(), after.end());
    ASSERT_TRUE(arrives(upstream, sent, 10000)) << relayServer.Output();
    EXPECT_EQ(0, second.Stop());
    EXPECT_EQ(0, relayServer.Stop());

    std::map<std::string, int> expected;
    for (const std::string& line : sent)
        expected[line] = 1;
    EXPECT_EQ(expected, lineCounts(upstream.platform));
    EXPECT_EQ(expected, lineCounts(relay.platform));
    std::string output = relayServer.Output();
    EXPECT_NE(std::string::npos, output.find("An error occurred while connecting log center.")) << output;
    EXPECT_NE(std::string::npos, output.find("log-center disconnected")) << output;
    EXPECT_NE(std::string::npos, output.find("No memory leaks.")) << output;
}

// With "bRelay" off the center keeps everything to itself and opens no connection.
TEST(ScribehallRelay, RelayOffSendsNothing)
{
    TempDir relayDir;
    ServerConfig relay = rootsIn(relayDir);
    relay.relayPort = freeUdpPort();
    relay.relayOn = false;
    ServerProcess relayServer;
    startServer(relayServer, relayDir, relay);
    ASSERT_TRUE(sendLines(relay.port, '0', "kept", {"local only"}));
    EXPECT_EQ(0, relayServer.Stop());
    std::string output = relayServer.Output();
    EXPECT_EQ(std::string::npos, output.find("log center(")) << output;
    EXPECT_EQ((std::map<std::string, int>{{"local only", 1}}), lineCounts(relay.platform));
}

}  // namespace
