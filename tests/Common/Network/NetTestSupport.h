#pragma once
// Shared pieces of the networking tests: the byte layouts of every frame factory, a recording
// connection, and a fixture that runs the real runtime (console log, thread pool, socket manager, worker,
// collector) around each test.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/NGLog.h"
#include "Common/Network/ListenSocketLinux.h"
#include "Common/Network/Socket.h"
#include "Common/Network/SocketMgrLinux.h"
#include "Common/Network/SocketMsg.h"
#include "Common/Threading/ThreadPool.h"
#include "tests/support/Wait.h"

namespace nettest {

// Polls every millisecond until the condition holds; false after a minute (a hang, not a slow machine).
inline bool waitUntil(const std::function<bool()>& condition)
{
    return test_support::waitFor(condition, 60000, 1);
}

inline std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

inline std::string wire(SocketMsg* msg)
{
    return std::string(msg->getData(), static_cast<size_t>(msg->getSize()));
}

// The bytes of a server frame (SocketMsg::Create) with `opcode` and `payload`.
inline std::string serverFrame(uint16_t opcode, const std::string& payload)
{
    SocketMsg* msg = SocketMsg::Create(opcode, payload.data(), static_cast<uint32_t>(payload.size()));
    std::string out = wire(msg);
    msg->releaseRef();
    return out;
}

// One factory call and the exact bytes it must put on the wire. Opcode 0x0102 and net id 0x04030201 make
// every byte order visible.
struct FrameCase {
    const char* name;
    std::function<SocketMsg*()> make;
    std::string expected;
    FrameKind kind;  // how a receiver cuts it
};

inline std::vector<FrameCase> frameCases()
{
    static const char payload[] = {0x0a, 0x0b, 0x0c};
    return {
        {"Create", [] { return SocketMsg::Create(0x0102, payload, 3); },
         bytes({0, 0, 0, 5, 0x02, 0x01, 0x0a, 0x0b, 0x0c}), kFrameServer},
        {"CreateForMap", [] { return SocketMsg::CreateForMap(0x0102, payload, 3, 0x04030201); },
         bytes({0, 0, 0, 9, 0x02, 0x01, 0x01, 0x02, 0x03, 0x04, 0x0a, 0x0b, 0x0c}), kFrameServer},
        {"CreateForMapNoId", [] { return SocketMsg::CreateForMap(0x0102, payload, 3, 0xFFFFFFFF); },
         bytes({0, 0, 0, 5, 0x02, 0x01, 0x0a, 0x0b, 0x0c}), kFrameServer},
        {"CreateForConnect", [] { return SocketMsg::CreateForConnect(0x0102, payload, 3, 0x0201); },
         bytes({0, 0, 0, 7, 0x02, 0x01, 0x01, 0x02, 0x0a, 0x0b, 0x0c}), kFrameServer},
        {"CreateForConnectNoId", [] { return SocketMsg::CreateForConnect(0x0102, payload, 3, 0xFFFF); },
         bytes({0, 0, 0, 5, 0x02, 0x01, 0x0a, 0x0b, 0x0c}), kFrameServer},
        {"CreateEmptyPayload", [] { return SocketMsg::Create(0x0102, nullptr, 0); },
         bytes({0, 0, 0, 2, 0x02, 0x01}), kFrameServer},
        {"CreateRaw", [] { return SocketMsg::Create("\x00\x00\x00\x03\x02\x01\xff", 7); },
         bytes({0, 0, 0, 3, 0x02, 0x01, 0xff}), kFrameServer},
        {"CreateForClient", [] { return SocketMsg::CreateForClient(0x0102, payload, 3, false, nullptr); },
         bytes({0, 5, 0x02, 0x01, 0x0a, 0x0b, 0x0c}), kFrameClient},
    };
}

// A connection that records every frame it receives and can echo it back.
class TestConn : public SocketBase {
public:
    static inline std::atomic<int> live{0};  // TestConn objects not yet deleted

    TestConn(int fd, FrameKind kind, bool echo = false) : SocketBase(fd, kind), frameKind(kind), m_echo(echo) { ++live; }
    ~TestConn() override
    {
        // The test thread's last look at the frames is ordered before the worker frees them only through
        // the kernel (a hang-up); the lock makes that order visible to ThreadSanitizer.
        std::lock_guard<std::mutex> guard(m_mutex);
        --live;
    }

    std::vector<std::string> Frames()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames;
    }
    size_t FrameCount() { return m_frameCount.load(); }
    size_t ByteCount() { return m_byteCount.load(); }

    const FrameKind frameKind;
    std::atomic<bool> connected{false};
    std::atomic<bool> disconnected{false};
    std::atomic<bool> keepFrames{true};

protected:
    void OnConnect() override { connected = true; }
    void OnDisconnect() override { disconnected = true; }
    void OnFrame(const char* frame, uint32_t size) override
    {
        if (keepFrames) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_frames.emplace_back(frame, size);
        }
        m_byteCount += size;
        ++m_frameCount;
        if (m_echo) {
            SocketMsg* reply = SocketMsg::Create(frame, size);
            Send(reply);
            reply->releaseRef();
        }
    }

private:
    const bool m_echo;
    std::mutex m_mutex;
    std::vector<std::string> m_frames;
    std::atomic<size_t> m_frameCount{0};
    std::atomic<size_t> m_byteCount{0};
};

// Connections the listeners accepted, in order, and the peer ports of those that have ended; filled on the
// worker, read by the test. A closed connection may be freed by the collector at any time after: ask
// IsClosed by its peer's port, not the object.
struct Accepted {
    static inline std::mutex mutex;
    static inline std::vector<TestConn*> list;
    static inline std::set<uint16_t> closedPorts;
    static inline std::atomic<clockid_t> workerClock{0};  // CPU clock of the thread that accepts

    static void Add(TestConn* conn)
    {
        std::lock_guard<std::mutex> guard(mutex);
        list.push_back(conn);
    }
    static std::vector<TestConn*> Snapshot()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return list;
    }
    static void Closed(uint16_t peerPort)
    {
        std::lock_guard<std::mutex> guard(mutex);
        closedPorts.insert(peerPort);
    }
    static bool IsClosed(uint16_t peerPort)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return closedPorts.count(peerPort) > 0;
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        list.clear();
        closedPorts.clear();
    }
};

template <FrameKind Kind, bool Echo = false>
class AcceptedConn : public TestConn {
public:
    explicit AcceptedConn(int fd) : TestConn(fd, Kind, Echo) {}

protected:
    void OnConnect() override
    {
        TestConn::OnConnect();
        clockid_t clock;
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0)
            Accepted::workerClock = clock;
        Accepted::Add(this);
    }
    void OnDisconnect() override
    {
        TestConn::OnDisconnect();
        Accepted::Closed(ntohs(GetPeer().sin_port));
    }
};

// The runtime of a host server around each test: log, pool, manager with its worker (and the partial-frame
// budget a derived fixture asks for), a collector without delay. TearDown stops the worker, closes every
// connection and frees them.
class NetFixture : public testing::Test {
protected:
    void SetUp() override
    {
        log = ONEW CLog();
        pool = ONEW CThreadPool();
        manager = ONEW SocketMgr();
        collector = ONEW SocketGarbageCollector(0);
        Accepted::Clear();
        liveBefore = TestConn::live.load();
        if (partialFrameBudget != 0) {
            ASSERT_TRUE(manager->SetPartialFrameBudget(partialFrameBudget));
        }
        manager->SpawnWorkerThreads();
    }

    void TearDown() override
    {
        manager->ShutdownWorker();
        for (TcpListenSocket* listener : listeners)
            delete listener;
        manager->CloseAll();
        delete collector;
        EXPECT_EQ(TestConn::live.load(), liveBefore);
        delete manager;
        pool->Shutdown();
        delete pool;
        delete log;
    }

    template <FrameKind Kind, bool Echo = false>
    uint16_t Listen()
    {
        TcpListenSocket* listener = ONEW ListenSocket<AcceptedConn<Kind, Echo>>("127.0.0.1", 0);
        EXPECT_TRUE(listener->Start());
        listeners.push_back(listener);
        return listener->GetPort();
    }

    // n connections of the manager to port; waits until all are connected and accepted.
    std::vector<TestConn*> ConnectClients(uint16_t port, size_t n, FrameKind kind, bool echo = false)
    {
        const size_t acceptedBefore = Accepted::Snapshot().size();
        std::vector<TestConn*> clients;
        for (size_t i = 0; i < n; ++i) {
            TestConn* conn = ONEW TestConn(socket(AF_INET, SOCK_STREAM, 0), kind, echo);
            EXPECT_TRUE(conn->Connect("127.0.0.1", port));
            clients.push_back(conn);
        }
        EXPECT_TRUE(waitUntil([&] {
            for (TestConn* conn : clients)
                if (!conn->connected)
                    return false;
            return Accepted::Snapshot().size() == acceptedBefore + n;
        }));
        return clients;
    }

    size_t partialFrameBudget = 0;  // set by a derived fixture's constructor; 0 keeps the default
    CLog* log;
    CThreadPool* pool;
    SocketMgr* manager;
    SocketGarbageCollector* collector;
    std::vector<TcpListenSocket*> listeners;
    int liveBefore;
};

}  // namespace nettest
