// The log relay, with two real log centers on loopback: a center relaying to an upstream center that
// starts later, stops in the middle of the stream and starts again. Every line reaches the upstream
// center exactly once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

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
    ASSERT_TRUE(arrives(upstream, sent, 30000)) << relayServer.Output();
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

// An upstream that is no log center of this kind (a plain ENet host that takes datagrams and answers
// nothing, as an older center does): the relay waits a second for the answer to its hello, says that
// lines are released on acknowledgement, and sends every line.
TEST(ScribehallRelay, UpstreamThatDoesNotConfirmIsRelayedToOnAcknowledgement)
{
    ASSERT_EQ(0, enet_initialize());
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = freeUdpPort();
    ENetHost* upstream = enet_host_create(&address, 4, 2, 0, 0);
    ASSERT_NE(nullptr, upstream);
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::pair<int, std::string>> received;  // channel, bytes
    std::thread service([&] {
        ENetEvent event;
        while (!stop.load())
            if (enet_host_service(upstream, &event, 20) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                std::lock_guard<std::mutex> guard(lock);
                received.emplace_back(event.channelID, std::string(reinterpret_cast<const char*>(event.packet->data),
                                                                   event.packet->dataLength));
                enet_packet_destroy(event.packet);
            }
    });

    TempDir relayDir;
    ServerConfig relay = rootsIn(relayDir);
    relay.relayPort = address.port;
    ServerProcess relayServer;
    startServer(relayServer, relayDir, relay);
    EXPECT_TRUE(relayServer.WaitOutput("it does not confirm what it writes, so a line is released once it acknowledges it."))
        << relayServer.Output();
    std::vector<std::string> sent = batch("plain", 100);
    ASSERT_TRUE(sendLines(relay.port, '0', "relayed", sent));
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return received.size() >= sent.size() + 1;
        },
        30000));
    EXPECT_EQ(0, relayServer.Stop());
    stop.store(true);
    service.join();
    enet_host_destroy(upstream);
    enet_deinitialize();

    ASSERT_EQ(sent.size() + 1, received.size());
    EXPECT_EQ(1, received[0].first);  // the hello, on the link channel
    EXPECT_EQ('\0', received[0].second[0]);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(0, received[i + 1].first);
        EXPECT_EQ("0relayed|" + sent[i], received[i + 1].second);
    }
    EXPECT_FALSE(hasText(relayServer.Output(), "could not be relayed")) << relayServer.Output();
}

// Two centers that relay to each other: one of them refuses, with an error line, and no line goes round.
TEST(ScribehallRelay, RelayLoopIsRefused)
{
    TempDir aDir, bDir;
    ServerConfig a = rootsIn(aDir);
    ServerConfig b = rootsIn(bDir);
    a.relayPort = b.port;
    b.relayPort = a.port;
    ServerProcess aServer, bServer;
    startServer(aServer, aDir, a);
    startServer(bServer, bDir, b);
    const std::string refusal = "relays back to this center: relaying to it would send every line round in a loop";
    ASSERT_TRUE(waitFor([&] { return hasText(aServer.Output(), refusal) || hasText(bServer.Output(), refusal); },
                        20000))
        << aServer.Output() << bServer.Output();

    ASSERT_TRUE(sendLines(a.port, '0', "loop", {"sent to a"}));
    ASSERT_TRUE(sendLines(b.port, '0', "loop", {"sent to b"}));
    usleep(1500000);  // time for a line to go round, were it relayed in a loop
    EXPECT_EQ(0, aServer.Stop());
    EXPECT_EQ(0, bServer.Stop());
    std::map<std::string, int> inA = lineCounts(a.platform), inB = lineCounts(b.platform);
    EXPECT_EQ(1, inA["sent to a"]);
    EXPECT_EQ(1, inB["sent to b"]);
    // A center that still relays sends its line once to the other, and nothing comes back.
    EXPECT_LE(inA["sent to b"], 1);
    EXPECT_LE(inB["sent to a"], 1);
    EXPECT_LE(inA.size(), 2u);  // no other line
    EXPECT_LE(inB.size(), 2u);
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
