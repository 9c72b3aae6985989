#include "Common/Network/SocketMgrLinux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Common/Memory/MemTracker.h"
#include "tests/Common/Network/NetTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/Ports.h"

using namespace nettest;

namespace {

// A plain blocking client, for peers that misbehave on purpose; a connection that cannot be made fails
// the test.
int rawConnect(uint16_t port)
{
    const int fd = test_support::connectLoopback(port);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
}

double cpuSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

using SocketMgrTest = NetFixture;

}  // namespace

// Frames of every factory, plus one large enough to need many reads, go from 100 managed client
// connections to echoing servers of their frame kind and back, byte for byte and in order.
TEST_F(SocketMgrTest, EveryFactoryArrivesWholeAndEchoesBackOn100Connections)
{
    const uint16_t serverPort = Listen<kFrameServer, true>();
    const uint16_t clientPort = Listen<kFrameClient, true>();
    std::vector<TestConn*> clients = ConnectClients(serverPort, 50, kFrameServer);
    std::vector<TestConn*> clientFramed = ConnectClients(clientPort, 50, kFrameClient);
    clients.insert(clients.end(), clientFramed.begin(), clientFramed.end());

    std::string large(200000, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7);
    std::vector<FrameCase> cases = frameCases();
    cases.push_back({"Large", [&] { return SocketMsg::Create(0x0102, large.data(), 200000); },
                     serverFrame(0x0102, large), kFrameServer});

    std::vector<std::string> expected[2];  // by frame kind
    for (const FrameCase& c : cases) {
        SocketMsg* msg = c.make();
        ASSERT_EQ(wire(msg), c.expected) << c.name;
        for (TestConn* conn : clients) {
            if (conn->frameKind == c.kind) {
                EXPECT_TRUE(conn->Send(msg));
            }
        }
        msg->releaseRef();
        expected[c.kind == kFrameServer ? 0 : 1].push_back(c.expected);
    }

    std::vector<TestConn*> servers = Accepted::Snapshot();
    ASSERT_EQ(servers.size(), 100u);
    for (TestConn* conn : clients)
        servers.push_back(conn);
    for (TestConn* conn : servers) {
        const std::vector<std::string>& want = expected[conn->frameKind == kFrameServer ? 0 : 1];
        ASSERT_TRUE(waitUntil([&] { return conn->FrameCount() >= want.size(); }));
        EXPECT_EQ(conn->Frames(), want);
    }
    EXPECT_EQ(manager->Count(), 200);
}

// A refused connect is ended by the worker; an address that does not parse is refused at once. Either
// way the connection goes to the collector and is freed.
TEST_F(SocketMgrTest, FailedConnectsAreDisposedOf)
{
    TestConn* refused = ONEW TestConn(socket(AF_INET, SOCK_STREAM, 0), kFrameServer);
    refused->Connect("127.0.0.1", test_support::freeTcpPort());  // nothing listens there
    TestConn* invalid = ONEW TestConn(socket(AF_INET, SOCK_STREAM, 0), kFrameServer);
    EXPECT_FALSE(invalid->Connect("not an address", 80));
    ASSERT_TRUE(waitUntil([&] { return collector->Pending() == 0 && TestConn::live == liveBefore; }));
    EXPECT_EQ(manager->Count(), 0);
}

// Torn or impossible frames end the connection without handing anything on, and the collector frees it.
TEST_F(SocketMgrTest, BadStreamsCloseTheConnection)
{
    const uint16_t port = Listen<kFrameServer>();
    const std::string whole = serverFrame(0x10, "abc");
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"hang-up mid-frame", whole.substr(0, 5)},
        {"size below the opcode", bytes({0, 0, 0, 1, 0x10})},
        {"size above the limit", bytes({0, 0x50, 0, 1, 0x10, 0})},
    };
    for (const auto& c : cases) {
        const size_t acceptedBefore = Accepted::Snapshot().size();
        int fd = rawConnect(port);
        ASSERT_TRUE(waitUntil([&] { return Accepted::Snapshot().size() == acceptedBefore + 1; })) << c.name;
        TestConn* server = Accepted::Snapshot().back();
        EXPECT_TRUE(test_support::sendAll(fd, whole));
        ASSERT_TRUE(waitUntil([&] { return server->FrameCount() == 1; })) << c.name;
        EXPECT_TRUE(test_support::sendAll(fd, c.bytes));
        close(fd);
        ASSERT_TRUE(waitUntil([&] { return TestConn::live == liveBefore; })) << c.name;
        EXPECT_EQ(manager->Count(), 0) << c.name;
    }
}

// 8 MiB queued at once for a peer that reads slowly: everything arrives in order, and the worker waits for
// writability instead of retrying, so it burns little CPU while the reader sleeps.
TEST_F(SocketMgrTest, SlowReaderGetsEightMiBIntactWithoutSpinning)
{
    const uint16_t port = Listen<kFrameRaw>();
    int fd = rawConnect(port);
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(waitUntil([&] { return Accepted::Snapshot().size() == 1; }));
    TestConn* server = Accepted::Snapshot()[0];

    const size_t chunk = 64 * 1024, total = 8 * 1024 * 1024;
    std::string chunkBytes(chunk, '\0');
    for (size_t offset = 0; offset < total; offset += chunk) {
        for (size_t i = 0; i < chunk; ++i)
            chunkBytes[i] = static_cast<char>((offset + i) * 31 / 7);
        SocketMsg* msg = SocketMsg::Create(chunkBytes.data(), static_cast<uint32_t>(chunk));
        ASSERT_TRUE(server->Send(msg));
        msg->releaseRef();
    }

    const clockid_t worker = Accepted::workerClock.load();
    const double cpuBefore = cpuSeconds(worker);
    const auto wallBefore = std::chrono::steady_clock::now();
    std::string received;
    std::vector<char> buffer(8192);
    while (received.size() < total) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        received.append(buffer.data(), static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds(worker) - cpuBefore;
    close(fd);

    for (size_t i = 0; i < total; ++i)
        if (received[i] != static_cast<char>(i * 31 / 7))
            FAIL() << "byte " << i << " differs";
    // A spinning worker would use a whole processor for the entire transfer.
    EXPECT_LT(cpu, wall * 0.25) << "worker cpu " << cpu << " s over " << wall << " s";
}

// One message queued on 100 connections: every peer gets the same bytes, and the block is released once,
// by the last writer.
TEST_F(SocketMgrTest, OneMessageFannedOutTo100ConnectionsIsFreedOnce)
{
    const uint16_t port = Listen<kFrameServer>();
    std::vector<TestConn*> clients = ConnectClients(port, 100, kFrameServer);
    std::vector<TestConn*> servers = Accepted::Snapshot();
    ASSERT_EQ(servers.size(), 100u);

    std::string payload(1024, 'x');
    SocketMsg* msg = SocketMsg::Create(0x0203, payload.data(), 1024);
    const std::string expected = wire(msg);
    Orvo::MemTracker* tracker = Orvo::MemTracker::get();
    for (TestConn* server : servers)
        ASSERT_TRUE(server->Send(msg));
    EXPECT_GT(tracker->_getAllocSize(msg), 0);
    msg->releaseRef();  // the queues hold it now

    for (TestConn* client : clients) {
        ASSERT_TRUE(waitUntil([&] { return client->FrameCount() == 1; }));
        EXPECT_EQ(client->Frames()[0], expected);
    }
    EXPECT_EQ(tracker->_getAllocSize(msg), -1);
}

TEST_F(SocketMgrTest, RegistrationConflictsKeepTheLiveConnection)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int spare = dup(pair[0]);  // puts the number back after the refused object closed it
    TestConn* first = ONEW TestConn(pair[0], kFrameServer);
    first->Accept(nullptr);
    ASSERT_TRUE(manager->IsRegistered(first));

    testing::internal::CaptureStdout();
    manager->AddSocket(first);  // the same object again: nothing deleted
    TestConn* second = ONEW TestConn(pair[0], kFrameServer);
    manager->AddSocket(second);  // another object on an occupied descriptor: refused and disposed of
    manager->RemoveSocket(second);
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_NE(output.find("is already registered"), std::string::npos) << output;
    EXPECT_NE(output.find("The insert fd " + std::to_string(pair[0]) + " is still exist."), std::string::npos) << output;
    EXPECT_NE(output.find("Could not remove fd " + std::to_string(pair[0]) + " from the set due to it not existing?"),
              std::string::npos)
        << output;
    EXPECT_TRUE(manager->IsRegistered(first));
    EXPECT_EQ(manager->Count(), 1);

    // A frame wakes the worker, which serves the first and then frees the refused one; freeing closes the
    // shared number, which the spare descriptor restores. The first goes on serving.
    const std::string frame = serverFrame(0x11, "still here");
    EXPECT_TRUE(test_support::sendAll(pair[1], frame));
    // The refused object's count drops in its own destructor, before the base closes the number: wait
    // for the number itself to be free before putting the spare back on it.
    ASSERT_TRUE(waitUntil([&] {
        return first->FrameCount() == 1 && TestConn::live == liveBefore + 1 && fcntl(pair[0], F_GETFD) == -1;
    })) << first->FrameCount() << " frames, " << TestConn::live - liveBefore << " live";
    dup2(spare, pair[0]);
    close(spare);
    EXPECT_TRUE(test_support::sendAll(pair[1], frame));
    ASSERT_TRUE(waitUntil([&] { return first->FrameCount() == 2; }));
    EXPECT_EQ(first->Frames(), std::vector<std::string>({frame, frame}));
    EXPECT_TRUE(manager->IsRegistered(first));
    close(pair[1]);
}

// Descriptors 30000 and -1 are refused and disposed of; an event for descriptor 30000 is dropped with a
// warning.
TEST_F(SocketMgrTest, DescriptorBoundaries)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    testing::internal::CaptureStdout();
    TestConn* served = ONEW TestConn(pair[0], kFrameServer);
    served->Accept(nullptr);
    for (int fd : {30000, -1}) {
        TestConn* refused = ONEW TestConn(fd, kFrameServer);
        refused->Accept(nullptr);
    }
    // An event naming descriptor 30000, put into the set behind the manager's back.
    const int ready = eventfd(1, EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = 30000;
    ASSERT_EQ(epoll_ctl(manager->GetEpollFd(), EPOLL_CTL_ADD, ready, &event), 0);

    const std::string frame = serverFrame(0x11, "in range");
    EXPECT_TRUE(test_support::sendAll(pair[1], frame));
    ASSERT_TRUE(waitUntil([&] { return served->FrameCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return TestConn::live == liveBefore + 1; }));  // both refused ones freed
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(served->Frames()[0], frame);
    EXPECT_NE(output.find("The insert fd 30000 is out of range."), std::string::npos) << output;
    EXPECT_NE(output.find("The insert fd -1 is out of range."), std::string::npos) << output;
    EXPECT_NE(output.find("Requested FD that is too high (30000)"), std::string::npos) << output;
    EXPECT_EQ(manager->Count(), 1);

    epoll_ctl(manager->GetEpollFd(), EPOLL_CTL_DEL, ready, &event);
    close(ready);
    close(pair[1]);
}

// The last slot of the table, descriptor 29999, is served. The descriptor limit is raised to 40000 for
// it (the hard limit too, which needs CAP_SYS_RESOURCE above the current one) and put back afterwards.
TEST_F(SocketMgrTest, LastDescriptorSlotIsServed)
{
    const rlim_t wanted = 40000;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_cur < wanted) {
        rlimit raised{wanted, before.rlim_max < wanted ? wanted : before.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "the descriptor limit cannot be raised from " << before.rlim_cur << " (hard "
                         << before.rlim_max << ") to " << wanted << ": " << strerror(errno)
                         << " (raising the hard limit needs CAP_SYS_RESOURCE)";
    }
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(dup2(pair[0], SocketMgr::kMaxDescriptors - 1), SocketMgr::kMaxDescriptors - 1);
    close(pair[0]);
    TestConn* served = ONEW TestConn(SocketMgr::kMaxDescriptors - 1, kFrameServer);
    served->Accept(nullptr);
    ASSERT_TRUE(manager->IsRegistered(served));

    const std::string frame = serverFrame(0x11, "last slot");
    EXPECT_TRUE(test_support::sendAll(pair[1], frame));
    ASSERT_TRUE(waitUntil([&] { return served->FrameCount() == 1; }));
    EXPECT_EQ(served->Frames()[0], frame);

    close(pair[1]);
    ASSERT_TRUE(waitUntil([&] { return TestConn::live == liveBefore; }));  // hung up: closed and freed
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

// The pool's shutdown reaches the worker, which leaves its wait at once: the wait lasts up to 5 seconds,
// so a worker that only noticed at its end would take far longer than the bound here.
TEST_F(SocketMgrTest, PoolShutdownStopsTheWorker)
{
    ASSERT_TRUE(manager->WorkerRunning());
    const auto start = std::chrono::steady_clock::now();
    std::thread shutdown([this] { pool->Shutdown(); });
    ASSERT_TRUE(waitUntil([&] { return !manager->WorkerRunning(); }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown.join();
    EXPECT_LT(seconds, 4.0);
}

// CloseAll in either order: while the worker runs (it stops the worker itself) and after it stopped.
// Either way every connection is unregistered, told of its end, and freed by the collector.
TEST_F(SocketMgrTest, CloseAllInEitherOrder)
{
    for (bool stopFirst : {false, true}) {
        if (!manager->WorkerRunning())
            manager->SpawnWorkerThreads();
        const uint16_t port = Listen<kFrameServer>();
        std::vector<TestConn*> clients = ConnectClients(port, 20, kFrameServer);
        std::vector<TestConn*> all = Accepted::Snapshot();
        all.insert(all.end(), clients.begin(), clients.end());
        ASSERT_EQ(manager->Count(), 40) << stopFirst;

        if (stopFirst)
            manager->ShutdownWorker();
        testing::internal::CaptureStdout();
        manager->CloseAll();
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(manager->WorkerRunning()) << stopFirst;
        EXPECT_EQ(output.find("WARN"), std::string::npos) << output;
        EXPECT_EQ(manager->Count(), 0) << stopFirst;
        for (TestConn* conn : all)
            EXPECT_TRUE(conn->disconnected) << stopFirst;
        collector->Update();  // no worker runs: this thread may free
        EXPECT_EQ(TestConn::live.load(), liveBefore) << stopFirst;
        Accepted::Clear();
    }
}

namespace {

// Stops the worker from inside its own frame callback, then notes that the call came back.
class StoppingConn : public SocketBase {
public:
    static inline std::atomic<bool> returned{false};

    explicit StoppingConn(int fd) : SocketBase(fd, kFrameServer) {}

protected:
    void OnFrame(const char*, uint32_t) override
    {
        sSocketMgr.ShutdownWorker();
        returned = true;
    }
};

}  // namespace

// ShutdownWorker from a connection callback cannot wait for the worker it runs on: it returns, and the
// worker stops once the batch is done.
TEST_F(SocketMgrTest, ShutdownWorkerFromACallbackStopsAfterTheBatch)
{
    ListenSocket<StoppingConn>* listener = ONEW ListenSocket<StoppingConn>("127.0.0.1", 0);
    ASSERT_TRUE(listener->Start());
    listeners.push_back(listener);
    StoppingConn::returned = false;
    int fd = rawConnect(listener->GetPort());
    EXPECT_TRUE(test_support::sendAll(fd, serverFrame(0x12, "stop")));
    ASSERT_TRUE(waitUntil([] { return StoppingConn::returned.load(); }));
    ASSERT_TRUE(waitUntil([&] { return !manager->WorkerRunning(); }));
    close(fd);
}

// Several threads send on one connection at once: every frame arrives whole, each thread's in its order.
TEST_F(SocketMgrTest, SendersOnManyThreadsShareOneConnection)
{
    const uint16_t port = Listen<kFrameServer>();
    std::vector<TestConn*> clients = ConnectClients(port, 1, kFrameServer);
    TestConn* server = Accepted::Snapshot()[0];
    const int threads = 4, perThread = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([server, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string payload = std::to_string(t) + ":" + std::to_string(i);
                SocketMsg* msg = SocketMsg::Create(0x0102, payload.data(), static_cast<uint32_t>(payload.size()));
                EXPECT_TRUE(server->Send(msg));
                msg->releaseRef();
            }
        });
    for (std::thread& sender : senders)
        sender.join();
    TestConn* client = clients[0];
    ASSERT_TRUE(waitUntil([&] { return client->FrameCount() == size_t(threads * perThread); }));
    std::vector<int> next(threads, 0);
    for (const std::string& frame : client->Frames()) {
        const std::string payload = frame.substr(6);
        const int t = std::stoi(payload.substr(0, payload.find(':')));
        EXPECT_EQ(std::stoi(payload.substr(payload.find(':') + 1)), next[t]) << payload;
        ++next[t];
    }
}
