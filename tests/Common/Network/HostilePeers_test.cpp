// The library's own echo server on loopback against peers that misbehave on purpose, hundreds at once:
// the server stays up, holds no more memory than the partial-frame budget allows, drops exactly the peers
// it must, and a well-behaved client's echo works throughout and after. A child process under an
// address-space limit shows that a read buffer the heap cannot grow closes that connection, not the
// process.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common/Network/PartialFrameBudget.h"
#include "Common/Network/ReadBuffer.h"
#include "tests/Common/Network/NetTestSupport.h"
#include "tests/support/Loopback.h"

using namespace nettest;
using test_support::connectLoopback;
using test_support::localPort;
using test_support::recvAll;
using test_support::sendAll;

namespace {

const size_t kBudget = size_t(16) << 20;
const size_t kSlack = size_t(32) << 20;
const uint32_t kLimit = SocketMsg::kMaxServerFrameSize;
// The budget a connection holds with the largest frame all but complete.
const size_t kFullCharge = (4 + kLimit + ReadBuffer::kMinRoom - 1) / ReadBuffer::kMinRoom * ReadBuffer::kMinRoom -
                           ReadBuffer::kBaseCapacity;

std::string sizeField(uint32_t size)
{
    return bytes({int(size >> 24), int(size >> 16 & 0xff), int(size >> 8 & 0xff), int(size & 0xff)});
}

// What the server must do with a peer.
enum Fate {
    kKept,           // the connection stays open
    kClosed,         // the server closes it (a bad frame, or the peer hung up)
    kBudgetDecides,  // kept with its partial frame if the budget has room, else closed with a warning
};

// Reference reading of a byte stream that stays open: closed at the first impossible size field.
Fate fateOfStream(const std::string& stream)
{
    size_t at = 0;
    while (stream.size() - at >= 4) {
        const uint32_t size = static_cast<uint32_t>(static_cast<unsigned char>(stream[at])) << 24 |
                              static_cast<unsigned char>(stream[at + 1]) << 16 |
                              static_cast<unsigned char>(stream[at + 2]) << 8 | static_cast<unsigned char>(stream[at + 3]);
        if (size < 2 || size > kLimit)
            return kClosed;
        if (stream.size() - at < 4 + size)
            return kKept;  // partial and short: no growth
        at += 4 + size;
    }
    return kKept;
}

struct Peer {
    const char* kind;
    const std::string* bytes;
    bool hangUp;  // closes its end once everything is sent
    Fate fate;
    int fd;
    uint16_t port;  // the local port, which the server sees as the peer's
    size_t sent;

    bool closedByServer() const { return Accepted::IsClosed(port); }
};

// A blocking client; a connection that cannot be made fails the test.
int connectTo(uint16_t port)
{
    const int fd = connectLoopback(port);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
}

// One echo round of a well-behaved client: the frame comes back byte for byte.
bool echoes(int fd, const std::string& frame)
{
    std::string reply;
    return sendAll(fd, frame) && recvAll(fd, reply, frame.size()) && reply == frame;
}

// A kB figure of /proc/self/status ("VmRSS", "VmHWM", "VmSize").
size_t statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stoul(line.substr(prefix.size()));
    return 0;
}

// Starts the resident high-water mark afresh (Linux 4.0 on); false where the kernel refuses.
bool resetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// Sends every peer's bytes over non-blocking sockets, all at once, hanging up where the peer does; a
// send the server refused (it closed) ends that peer. False after a minute (a hang).
bool drive(std::vector<Peer>& peers)
{
    for (Peer& peer : peers)
        fcntl(peer.fd, F_SETFL, fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<Peer*> owners;
        for (Peer& peer : peers) {
            if (peer.fd < 0 || peer.sent == peer.bytes->size())
                continue;
            waiting.push_back(pollfd{peer.fd, POLLOUT, 0});
            owners.push_back(&peer);
        }
        if (waiting.empty())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        poll(waiting.data(), waiting.size(), 100);
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0)
                continue;
            Peer& peer = *owners[i];
            const ssize_t n =
                send(peer.fd, peer.bytes->data() + peer.sent, peer.bytes->size() - peer.sent, MSG_NOSIGNAL);
            if (n > 0)
                peer.sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                peer.sent = peer.bytes->size();  // the server closed the connection
            if (peer.sent == peer.bytes->size() && peer.hangUp) {
                close(peer.fd);
                peer.fd = -1;
            }
        }
    }
}

// True once the server has accepted every peer (it knows each by the peer's port).
bool allAccepted(const std::vector<Peer>& peers, size_t acceptedBefore)
{
    if (!waitUntil([&] { return Accepted::Snapshot().size() == acceptedBefore + peers.size(); }))
        return false;
    std::set<uint16_t> ports;
    for (TestConn* conn : Accepted::Snapshot())  // none has ended yet: every object is alive
        ports.insert(ntohs(conn->GetPeer().sin_port));
    for (const Peer& peer : peers)
        if (ports.count(peer.port) == 0)
            return false;
    return true;
}

class HostilePeersTest : public NetFixture {
protected:
    HostilePeersTest() { partialFrameBudget = kBudget; }
};

}  // namespace

TEST_F(HostilePeersTest, ServerSurvivesBoundsMemoryAndDropsTheRightPeers)
{
    const uint16_t port = Listen<kFrameServer, true>();

    // The peers, by kind. Random streams differ per peer; the reference reading tells their fate.
    const std::string sizeOnly = sizeField(kLimit);
    const std::string justBelow = sizeField(kLimit - 1) + std::string(100, 'b');
    const std::string justAbove = sizeField(kLimit + 1) + std::string(100, 'a');
    const std::string allButLast = sizeField(kLimit) + std::string(kLimit - 1, 'f');
    const std::string midHeader = bytes({0, 0});
    const std::string midBody = sizeField(0x1000) + std::string(100, 'm');
    std::vector<std::string> randomStreams;
    std::mt19937 random(20240617);
    for (int i = 0; i < 50; ++i) {
        std::string stream(2000, '\0');
        for (char& c : stream)
            c = static_cast<char>(random());
        randomStreams.push_back(stream);
    }
    struct Kind {
        const char* name;
        const std::string* bytes;
        bool hangUp;
        Fate fate;
        int count;
    };
    const Kind kinds[] = {
        {"size field only", &sizeOnly, false, kKept, 50},
        {"declared just below the limit", &justBelow, false, kKept, 50},
        {"declared just above the limit", &justAbove, false, kClosed, 50},
        {"the largest frame but its last byte", &allButLast, false, kBudgetDecides, 20},
        {"hang-up mid-header", &midHeader, true, kClosed, 50},
        {"hang-up mid-body", &midBody, true, kClosed, 50},
    };
    std::vector<Peer> peers;
    for (const Kind& kind : kinds)
        for (int i = 0; i < kind.count; ++i)
            peers.push_back(Peer{kind.name, kind.bytes, false, kind.fate, -1, 0, 0});
    for (const std::string& stream : randomStreams)
        peers.push_back(Peer{"random bytes", &stream, false, fateOfStream(stream), -1, 0, 0});
    for (Peer& peer : peers) {
        for (const Kind& kind : kinds)
            if (peer.bytes == kind.bytes)
                peer.hangUp = kind.hangUp;
    }

    // The well-behaved client echoes on its own thread all along.
    const int client = connectTo(port);
    timeval timeout{60, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::atomic<bool> stopEcho{false};
    std::atomic<int> echoRounds{0};
    std::atomic<bool> echoFailed{false};
    std::thread echo([&] {
        for (int i = 0; !stopEcho.load(); ++i) {
            if (!echoes(client, serverFrame(0x21, "round " + std::to_string(i)))) {
                echoFailed = true;
                return;
            }
            ++echoRounds;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return echoRounds.load() > 0 || echoFailed.load(); }));
    const size_t acceptedBefore = Accepted::Snapshot().size();  // the client's connection

    for (Peer& peer : peers) {
        peer.fd = connectTo(port);
        peer.port = localPort(peer.fd);
    }
    ASSERT_TRUE(allAccepted(peers, acceptedBefore));

    EXPECT_TRUE(resetPeakResident()) << "the kernel does not reset VmHWM";
    const size_t residentBefore = statusKiB("VmRSS");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(drive(peers));

    // Settled: every peer that must go is gone, and the budget holds exactly the largest frames still
    // kept (a connection's charge reaches kFullCharge only once the whole frame but its last byte is in).
    PartialFrameBudget& budget = PartialFrameBudget::Process();
    auto keptLargest = [&] {
        size_t kept = 0;
        for (const Peer& peer : peers)
            kept += peer.fate == kBudgetDecides && !peer.closedByServer();
        return kept;
    };
    const bool settled = waitUntil([&] {
        for (const Peer& peer : peers)
            if (peer.fate == kClosed && !peer.closedByServer())
                return false;
        return budget.Held() == keptLargest() * kFullCharge;
    });
    const std::string output = testing::internal::GetCapturedStdout();
    const size_t residentPeak = statusKiB("VmHWM");
    ASSERT_TRUE(settled) << budget.Held() << " bytes held for " << keptLargest() << " largest frames";

    size_t overBudget = 0;
    for (size_t at = output.find("partial-frame budget"); at != std::string::npos;
         at = output.find("partial-frame budget", at + 1))
        ++overBudget;
    size_t droppedLargest = 0;
    for (const Peer& peer : peers) {
        if (peer.fate == kKept) {
            EXPECT_FALSE(peer.closedByServer()) << peer.kind << " on port " << peer.port;
        }
        if (peer.fate == kBudgetDecides && peer.closedByServer()) {
            ++droppedLargest;
            EXPECT_NE(output.find("Closing 127.0.0.1:" + std::to_string(peer.port) + " "), std::string::npos)
                << "no warning names port " << peer.port;
        }
    }
    EXPECT_EQ(overBudget, droppedLargest) << output;
    EXPECT_LE(budget.Held(), kBudget);
    EXPECT_EQ(output.find("could not grow"), std::string::npos) << output;
    EXPECT_FALSE(echoFailed.load());

    const double grownMiB = (double(residentPeak) - double(residentBefore)) / 1024;
    printf("%zu peers, %zu largest frames kept and %zu dropped over the budget of %zu MiB; resident memory "
           "grew by %.1f MiB at its peak (%zu kB before, %zu kB peak)\n",
           peers.size(), keptLargest(), droppedLargest, kBudget >> 20, grownMiB, residentBefore, residentPeak);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    printf("resident memory not checked: the sanitizer keeps freed blocks in quarantine\n");
#else
    EXPECT_LE(residentPeak, residentBefore + (kBudget + kSlack) / 1024);
#endif

    // After: the kept peers hang up and give their share back; a whole largest frame still echoes, and
    // once delivered its buffer shrinks back and holds nothing of the budget.
    for (Peer& peer : peers)
        if (peer.fd >= 0) {
            close(peer.fd);
            peer.fd = -1;
        }
    ASSERT_TRUE(waitUntil([&] { return budget.Held() == 0; })) << budget.Held();
    stopEcho = true;
    echo.join();
    ASSERT_FALSE(echoFailed.load());
    const std::string largest = sizeField(kLimit) + std::string(kLimit, 'L');
    EXPECT_TRUE(echoes(client, largest));
    EXPECT_TRUE(echoes(client, serverFrame(0x22, "after")));
    EXPECT_EQ(budget.Held(), 0u);
    EXPECT_TRUE(manager->WorkerRunning());
    close(client);
}

namespace {

// The child's part of the next test: serve an echo client and a peer that sends the largest frame but its
// last byte, under an address-space limit that leaves no room for that frame. Ends the process with 0
// when the peer alone was closed with the warning and the echo goes on.
void serveUnderAddressSpaceLimit(uint16_t port)
{
    const int client = connectTo(port);
    const int hostile = connectTo(port);
    const std::string body(kLimit - 1, 'h');
    const std::string small = serverFrame(0x21, "first");
    // Both connections have their base blocks before the limit: the hostile peer's first frame echoes.
    std::string reply;
    if (!echoes(client, small) || !echoes(hostile, small) || !sendAll(hostile, sizeField(kLimit))) {
        fprintf(stderr, "no echo before the limit\n");
        _exit(2);
    }
    const uint16_t hostilePort = localPort(hostile);

    const size_t headroom = size_t(1) << 20;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = statusKiB("VmSize") * 1024 + headroom;
    testing::internal::CaptureStdout();
    setrlimit(RLIMIT_AS, &limit);

    sendAll(hostile, body);  // fails part-way once the server closes
    const bool closed = waitUntil([&] { return Accepted::IsClosed(hostilePort); });
    const bool echoAfter = echoes(client, serverFrame(0x22, "after"));
    const std::string output = testing::internal::GetCapturedStdout();
    const bool warned = output.find("could not grow the read buffer") != std::string::npos;
    fprintf(stderr, "hostile peer %s, %s, echo %s\n", closed ? "closed" : "kept", warned ? "warned" : "no warning",
            echoAfter ? "after" : "lost");
    fprintf(stderr, "%s", output.c_str());
    _exit(closed && warned && echoAfter ? 0 : 1);
}

}  // namespace

TEST_F(HostilePeersTest, GrowthTheHeapCannotServeClosesOnlyThatConnection)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space this test takes away";
#endif
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const uint16_t port = Listen<kFrameServer, true>();
    EXPECT_EXIT(serveUnderAddressSpaceLimit(port), testing::ExitedWithCode(0), "closed, warned, echo after");
}
