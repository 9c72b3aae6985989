// The socket manager against a plain single-threaded edge-triggered epoll loop written here, on loopback:
//   ping-pong  100 connections, each round one 64-byte server frame per connection, echoed back
//   stream     1 GiB of 64 KiB server frames on one connection, counted by the server (upload: the
//              manager's read path and frame reassembly)
//   download   1 GiB sent by the server on one connection as one shared 64 KiB message queued 16384
//              times, read by the client (the manager's write path)
// The same blocking client drives both servers; the runs alternate (ours, baseline) and the median of the
// per-round ratios (ours / baseline, higher is better) is printed.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Common/NGLog.h"
#include "Common/Network/ListenSocketLinux.h"
#include "Common/Network/Socket.h"
#include "Common/Network/SocketMgrLinux.h"
#include "Common/Threading/ThreadPool.h"
#include "bench/lib/Median.h"
#include "tests/support/Loopback.h"

namespace {

// Each server gets 100 ping-pong connections; the run fails if any of them cannot connect.
const int kConnections = 100;
// Wire size of a ping, including the 4-byte length prefix, so its length field is 60.
const size_t kPingSize = 64;
const size_t kStreamFrame = 64 * 1024;
// 2^30 bytes make 16384 frames of 64 KiB exactly, so the sending loops in stream and OnConnect
// move exactly kStreamBytes.
const size_t kStreamBytes = size_t(1) << 30;

// Shared by SinkConn, which adds each frame's reported size, and the plain sink, which adds raw
// bytes received. stream resets it and spins until it reaches kStreamBytes, so only one stream may
// run at a time.
std::atomic<uint64_t> g_streamBytes{0};  // bytes the stream server of either kind has taken

// ---- ours: connections of the manager ----

class EchoConn : public SocketBase {
public:
    explicit EchoConn(int fd) : SocketBase(fd, kFrameServer) {}

protected:
    // Wraps the received frame in a new message and sends it back; Create's reference is dropped
    // once Send returns.
    void OnFrame(const char* frame, uint32_t size) override
    {
        SocketMsg* reply = SocketMsg::Create(frame, size);
        Send(reply);
        reply->releaseRef();
    }
};

class SinkConn : public SocketBase {
public:
    explicit SinkConn(int fd) : SocketBase(fd, kFrameServer) {}

protected:
    void OnFrame(const char*, uint32_t size) override { g_streamBytes += size; }
};

// One message, created in main before the source listener starts, and queued 16384 times by every
// SourceConn.
SocketMsg* g_downloadFrame = nullptr;  // the shared frame of the download

class SourceConn : public SocketBase {
public:
    explicit SourceConn(int fd) : SocketBase(fd, kFrameRaw) {}

protected:
    // Queues the whole 1 GiB as soon as the connection is set up, 16384 sends of the one shared
    // message; the client's download loop drains it.
    void OnConnect() override
    {
        for (size_t sent = 0; sent < kStreamBytes; sent += kStreamFrame)
            Send(g_downloadFrame);
    }
    void OnFrame(const char*, uint32_t) override {}
};

// ---- baseline: one thread, one epoll set, echo, count or send ----

enum PlainMode { kPlainEcho, kPlainSink, kPlainSource };

// Binds loopback port 0, reads the port the system chose into `port`, and runs loop on its own
// thread until destroyed; the mode is fixed for its lifetime.
class PlainEpollServer {
public:
    explicit PlainEpollServer(PlainMode mode) : m_mode(mode)
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // A server that cannot bind or listen ends the benchmark.
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_listen, SOMAXCONN) != 0)
            abort();
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        m_epoll = epoll_create1(0);
        add(m_listen);
        m_thread = std::thread([this] { loop(); });
    }
    ~PlainEpollServer()
    {
        // loop checks m_running after each epoll_wait, whose timeout is 100 ms, so the join waits
        // about that long at most once the current batch is handled.
        m_running = false;
        m_thread.join();
        close(m_epoll);
        close(m_listen);
    }

    uint16_t port;

private:
    // Every descriptor is edge-triggered, so each handler must read or send until EAGAIN, or it is
    // not woken again for data already waiting.
    void add(int fd, uint32_t events = EPOLLIN)
    {
        epoll_event event{};
        event.events = events | EPOLLET;
        event.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    void loop()
    {
        std::vector<epoll_event> events(4096);
        std::vector<char> buffer(256 * 1024);
        std::vector<char> frame(kStreamFrame, 'd');
        // Indexed by descriptor number, so every accepted descriptor must stay below 65536.
        std::vector<size_t> left(65536, 0);  // download bytes still to send, by descriptor
        while (m_running) {
            int n = epoll_wait(m_epoll, events.data(), 4096, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_listen) {
                    int client;
                    // The listening socket is non-blocking and edge-triggered, so accepting goes
                    // on until accept4 fails.
                    while ((client = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                        int one = 1;
                        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        if (m_mode == kPlainSource) {
                            // A source connection gets the full kStreamBytes to send and waits
                            // only for writability.
                            left[client] = kStreamBytes;
                            add(client, EPOLLOUT);
                        } else {
                            add(client);
                        }
                    }
                    continue;
                }
                if (m_mode == kPlainSource) {
                    while (left[fd] > 0) {
                        // The one 64 KiB buffer stands for each of the 16384 frames. After 100,000
                        // bytes sent, offset is 100000 % 65536 = 34464, so this send takes at most
                        // 31072 bytes and stops at the frame's end.
                        const size_t offset = (kStreamBytes - left[fd]) % kStreamFrame;
                        ssize_t n = send(fd, frame.data() + offset, std::min(left[fd], kStreamFrame - offset), MSG_NOSIGNAL);
                        if (n <= 0)
                            break;  // EAGAIN: the next edge resumes; an error ends the download
                        left[fd] -= static_cast<size_t>(n);
                    }
                    // On hang-up or error the rest of the download is dropped and the descriptor
                    // closed.
                    if (events[i].events & (EPOLLHUP | EPOLLERR)) {
                        left[fd] = 0;
                        close(fd);
                    }
                    continue;
                }
                // Reads until EAGAIN. A return of 0 (peer closed) or any other error closes the
                // descriptor.
                for (;;) {
                    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        if (m_mode == kPlainEcho)
                            send(fd, buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL);  // 64-byte echoes never fill the socket
                        else
                            g_streamBytes += static_cast<uint64_t>(got);
                        continue;
                    }
                    if (got < 0 && errno == EAGAIN)
                        break;
                    close(fd);
                    break;
                }
            }
        }
    }

    const PlainMode m_mode;
    int m_listen;
    int m_epoll;
    // Atomic because the destructor writes it while the loop thread reads it.
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// ---- the client ----

// A run cannot go on without its connections: any failure of the client ends it.
void must(bool ok)
{
    if (!ok)
        abort();
}

int connectTo(uint16_t port)
{
    const int fd = test_support::connectLoopback(port);
    must(fd >= 0);
    int one = 1;
    // TCP_NODELAY sends each 64-byte ping at once instead of holding it back to be coalesced with
    // later writes.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

std::vector<char> serverFrame(size_t wireSize)
{
    // The first four bytes hold the big-endian size, wireSize minus 4: a 64-byte frame carries 00
    // 00 00 3C. Two fixed bytes follow, then 'q' filler; wireSize must be at least 6.
    std::vector<char> frame(wireSize, 'q');
    const uint32_t size = static_cast<uint32_t>(wireSize - 4);
    frame[0] = static_cast<char>(size >> 24);
    frame[1] = static_cast<char>(size >> 16);
    frame[2] = static_cast<char>(size >> 8);
    frame[3] = static_cast<char>(size);
    frame[4] = 0x02;
    frame[5] = 0x01;
    return frame;
}

// Frames per second over `rounds` rounds on the given connections.
double pingPong(const std::vector<int>& connections, int rounds)
{
    const std::vector<char> frame = serverFrame(kPingSize);
    char reply[kPingSize];
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        // Every connection gets its frame before any reply is read, so the round's exchanges
        // overlap; each reply must be exactly kPingSize bytes.
        for (int fd : connections)
            must(test_support::sendAll(fd, frame.data(), frame.size()));
        for (int fd : connections)
            must(test_support::recvAll(fd, reply, sizeof(reply)));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 2000 rounds over 100 connections in 0.5 s give 400,000 frames per second.
    return double(rounds) * connections.size() / seconds;
}

// MB/s of one connection sending kStreamBytes until the server has taken them all.
double stream(uint16_t port)
{
    const std::vector<char> frame = serverFrame(kStreamFrame);
    const int fd = connectTo(port);
    // Reset before the first byte goes out; the clock stops only when the server has counted all
    // of them, not when the client's sends return.
    g_streamBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < kStreamBytes; sent += kStreamFrame)
        must(test_support::sendAll(fd, frame.data(), frame.size()));
    while (g_streamBytes.load() < kStreamBytes)
        std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    // Decimal megabytes: 2^30 bytes in one second report as about 1073.7 MB/s.
    return kStreamBytes / seconds / 1e6;
}

// MB/s of one connection receiving kStreamBytes from the server.
double download(uint16_t port)
{
    const int fd = connectTo(port);
    std::vector<char> buffer(256 * 1024);
    const auto start = std::chrono::steady_clock::now();
    for (size_t received = 0; received < kStreamBytes;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        // A closed connection or a read error before the full 1 GiB ends the benchmark.
        if (n <= 0)
            abort();
        received += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    return kStreamBytes / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 7;
    CLog* log = ONEW CLog();
    log->log_level = 1;
    CThreadPool* pool = ONEW CThreadPool();
    SocketMgr* manager = ONEW SocketMgr();
    SocketGarbageCollector* collector = ONEW SocketGarbageCollector(0);
    manager->SpawnWorkerThreads();
    ListenSocket<EchoConn>* echoListener = ONEW ListenSocket<EchoConn>("127.0.0.1", 0);
    ListenSocket<SinkConn>* sinkListener = ONEW ListenSocket<SinkConn>("127.0.0.1", 0);
    echoListener->Start();
    sinkListener->Start();
    std::vector<char> downloadFrame = serverFrame(kStreamFrame);
    // Created before the source listener starts, since every SourceConn sends it as soon as it
    // connects.
    g_downloadFrame = SocketMsg::Create(downloadFrame.data(), static_cast<uint32_t>(downloadFrame.size()));
    ListenSocket<SourceConn>* sourceListener = ONEW ListenSocket<SourceConn>("127.0.0.1", 0);
    sourceListener->Start();
    PlainEpollServer* plainEcho = new PlainEpollServer(kPlainEcho);
    PlainEpollServer* plainSink = new PlainEpollServer(kPlainSink);
    PlainEpollServer* plainSource = new PlainEpollServer(kPlainSource);

    // The ping-pong connections are opened once and reused in every round.
    std::vector<int> oursConnections, plainConnections;
    for (int i = 0; i < kConnections; ++i) {
        oursConnections.push_back(connectTo(echoListener->GetPort()));
        plainConnections.push_back(connectTo(plainEcho->port));
    }
    // Warm-up rounds are not recorded.
    pingPong(oursConnections, 200);  // warm-up
    pingPong(plainConnections, 200);

    std::vector<double> pingRatios, streamRatios, downloadRatios;
    printf("round  ours frames/s  plain frames/s  ratio | upload ours MB/s  plain  ratio | download ours MB/s  plain  ratio\n");
    for (int r = 0; r < rounds; ++r) {
        const double oursPing = pingPong(oursConnections, 2000);
        const double plainPing = pingPong(plainConnections, 2000);
        const double oursStream = stream(sinkListener->GetPort());
        const double plainStream = stream(plainSink->port);
        const double oursDownload = download(sourceListener->GetPort());
        const double plainDownload = download(plainSource->port);
        // All figures are rates, so a ratio above 1 means the manager was faster in that round.
        pingRatios.push_back(oursPing / plainPing);
        streamRatios.push_back(oursStream / plainStream);
        downloadRatios.push_back(oursDownload / plainDownload);
        printf("%5d  %13.0f  %14.0f  %5.2f | %16.0f  %5.0f  %5.2f | %18.0f  %5.0f  %5.2f\n", r + 1, oursPing,
               plainPing, pingRatios.back(), oursStream, plainStream, streamRatios.back(), oursDownload,
               plainDownload, downloadRatios.back());
        fflush(stdout);
    }
    printf("median ratio (ours / plain epoll loop): ping-pong %.2f, upload %.2f, download %.2f\n",
           median(pingRatios), median(streamRatios), median(downloadRatios));

    // Client sockets close first, then the plain servers join their threads. The manager's workers
    // stop before its listeners and connections go, and main's reference to the shared download
    // frame is dropped only after the manager is deleted.
    for (int fd : oursConnections)
        close(fd);
    for (int fd : plainConnections)
        close(fd);
    delete plainEcho;
    delete plainSink;
    delete plainSource;
    manager->ShutdownWorker();
    delete echoListener;
    delete sinkListener;
    delete sourceListener;
    manager->CloseAll();
    delete collector;
    delete manager;
    g_downloadFrame->releaseRef();
    pool->Shutdown();
    delete pool;
    delete log;
    return 0;
}
