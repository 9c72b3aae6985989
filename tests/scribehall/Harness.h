#pragma once
// Test harness for the log center: real scribehall processes on loopback, in temporary directories,
// driven with logsend and with a raw ENet sender, and checked through the files they write. The plain
// file and text helpers are in Support.h.
//
// The built programs come from the compile definitions SCRIBEHALL_BINARY and LOGSEND_BINARY.

#include <signal.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <mutex>

#include <enet/enet.h>

#include "tests/scribehall/Support.h"

namespace scribehall_test {

// The settings of a test configuration; roots are absolute.
struct ServerConfig {
    uint16_t port = 0;
    std::string platform;
    std::string gmt;
    std::string tmp;
    int logLevel = 3;
    uint16_t relayPort = 0;  // 0: no relay
    bool relayOn = true;
};
std::string configText(const ServerConfig& config);
// A configuration on a free port with the three roots inside `dir`.
ServerConfig rootsIn(const TempDir& dir);
// How long a test waits for a signalled server to end: beyond the server's own 30-second bound on a
// stop, so that a slow machine (a sanitizer build under load) makes a stop slow, never a test failure.
const int kStopWaitMs = 45000;

// One scribehall process; its standard output and error go to a file.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();  // kills the process if it still runs
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `program` with `args`, adding `environment` ("NAME=value") to the test's own.
    void Start(const std::vector<std::string>& args, const std::string& outputPath,
               const std::vector<std::string>& environment = {}, const std::string& program = SCRIBEHALL_BINARY);
    // Waits until the output holds `text`; false when the process ended first or the time ran out.
    bool WaitOutput(const std::string& text, int timeoutMs = 30000);
    // Waits until the server receives.
    bool WaitReady() { return WaitOutput("Enter main loop..."); }
    void Signal(int sig);
    bool Running();
    // Sends `sig` and waits for the end; the exit status, or -1 when it had to be killed.
    int Stop(int sig = SIGTERM, int timeoutMs = kStopWaitMs);
    // Waits for the end; the exit status, or -1 (process killed) when the time ran out or a signal ended it.
    int WaitExit(int timeoutMs = kStopWaitMs);
    std::string Output() const { return readFile(m_outputPath); }

private:
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_outputPath;
};

// Starts a server with a configuration written into `dir`; asserts that it becomes ready.
void startServer(ServerProcess& server, const TempDir& dir, const ServerConfig& config,
                 const std::vector<std::string>& environment = {});

// A log center of a test in a temporary folder of its own: the roots inside the folder and a free port
// (`config`), the configuration blocks the test adds after those (`blocks`: "Stats", a relay with a
// spool, ...), and its process. Start writes the configuration, starts the process with its output in
// the folder and asserts that it becomes ready; a center whose process ended may be started again.
struct Center {
    Center() : config(rootsIn(dir)) {}
    Center(const Center&) = delete;
    Center& operator=(const Center&) = delete;

    void Start(const std::string& outputName = "server.out");

    TempDir dir;
    ServerConfig config;
    std::string blocks;
    ServerProcess server;  // ended before the folder is removed
};

// The "Stats" block that puts the metrics endpoint on `port` of loopback.
std::string statsBlock(uint16_t port);

// The metrics page as the Prometheus text parser read it (scrape_metrics.py).
struct Scrape {
    int status;                                // the parser's exit status: 0 when the page was valid
    std::string contentType;
    std::map<std::string, std::string> types;  // family -> type
    std::map<std::string, double> samples;     // name{labels} -> value
    std::string text;                          // what the parser printed
};
Scrape scrape(uint16_t port, const std::string& path = "/metrics");
// Scrapes until `done` holds for the page (true) or timeoutMs have passed (false); *last is the last page.
bool scrapeUntil(uint16_t port, const std::function<bool(Scrape&)>& done, int timeoutMs, Scrape* last);

// Starts a server as the unprivileged user 65534 under the open-file limit `nofile` ("soft:hard"), with
// a configuration written into `dir`. The directory is opened to that user and the program copied into
// it, so that wherever the build lives the user can run it. The caller waits for it to be ready.
void startUnprivileged(ServerProcess& server, const TempDir& dir, const ServerConfig& config,
                       const std::string& nofile);

struct RunResult {
    int status;  // exit status, -1 when it did not exit normally
    std::string output;
};
// Runs logsend with `args`, feeding it `input`, and waits for it.
RunResult runLogsend(const std::vector<std::string>& args, const std::string& input = std::string());
// Sends `lines` to log `name` of type `type`; true when all were acknowledged.
bool sendLines(uint16_t port, char type, const std::string& name, const std::vector<std::string>& lines);
// Sends the flush command; true when acknowledged.
bool sendFlush(uint16_t port);
// Sends each datagram as it is on one connection; true when all were acknowledged.
bool sendDatagrams(uint16_t port, const std::vector<std::string>& datagrams);

// One connection that streams numbered lines ("<number> " and filler, 100 bytes a datagram) to log
// `name` of type 0 as fast as ENet takes them, on a thread of its own, until Stop or until the center
// ends the connection. It records every line the center acknowledged, with the time of the
// acknowledgement.
class LineStream {
public:
    struct Acknowledged {
        uint64_t number;
        uint64_t atMs;  // monotonic milliseconds (nowMs)
    };

    LineStream(uint16_t port, const std::string& name);
    ~LineStream();  // stops
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    // Ends the stream (if the center has not) and waits for its thread.
    void Stop();
    // True once the connection was made (waits up to 5 seconds for it).
    bool WaitConnected();
    uint64_t sent() const { return m_sent.load(); }
    // The highest line number acknowledged so far (0: none); any time.
    uint64_t highestAcknowledged() const { return m_highestAcknowledged.load(); }
    // Only after Stop.
    const std::vector<Acknowledged>& acknowledged() const { return m_acknowledged; }

private:
    static void OnPacketFree(ENetPacket* packet);
    void Run();

    uint16_t m_port;
    std::string m_name;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connected{0};  // 0 waiting, 1 connected, -1 failed
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_highestAcknowledged{0};
    std::vector<Acknowledged> m_acknowledged;  // written by the stream's thread until it ends
    std::thread m_thread;
};

// A UDP relay on loopback between one ENet sender and a server, which can lose a datagram the way a
// network does: DropFor makes it drop the next sender datagram that carries log lines, and every later
// one that carries any of the same lines (ENet's resends), for `ms` milliseconds. Datagrams after it
// pass, so the server acknowledges them and holds them behind the gap until the resend gets through.
class LossyRelay {
public:
    explicit LossyRelay(uint16_t serverPort);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    uint16_t port() const { return m_port; }
    void DropFor(int ms);
    // Holds every datagram, both ways, for `ms` milliseconds before passing it on: a link with that
    // much latency, on which ENet's window bounds the rate.
    void SetDelay(int ms) { m_delayMs.store(ms); }
    // Drops `percent` of the datagrams each way, at random: a lossy network link.
    void SetLoss(int percent) { m_lossPercent.store(percent); }
    // The numbers of the lines of the first dropped datagram (empty until one was dropped).
    std::vector<uint64_t> Dropped();

private:
    void Run();
    // True when a datagram is to be lost at random (Run's thread only).
    bool LostAtRandom();
    // Passes a datagram on now, or after the delay (Run's thread only).
    void Forward(bool toServer, const char* data, size_t length, const sockaddr_in& sender, socklen_t senderLength);
    void ForwardDue();
    struct Held {
        int64_t dueMs;
        bool toServer;
        std::string bytes;
        sockaddr_in sender;
        socklen_t senderLength;
    };

    uint16_t m_port = 0;
    int m_front = -1;  // bound to m_port, talks to the sender
    int m_back = -1;   // connected to the server
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_dropUntilMs{0};  // 0: not dropping
    std::atomic<int> m_delayMs{0};
    std::atomic<int> m_lossPercent{0};
    uint64_t m_random = 0x9e3779b97f4a7c15ull;  // Run's thread only
    std::deque<Held> m_held;  // oldest first; Run's thread only
    std::mutex m_lock;
    std::vector<std::string> m_droppedLines;  // "|<number> " texts of the dropped datagram
    std::thread m_thread;
};

// The numbers at the start of each line of every file under `root` whose name starts with `name` + "_".
std::set<uint64_t> numbersInLogs(const std::string& root, const std::string& name);

// The local month directory ("YYYYMM/") and day file ("name_YYYYMMDD.log") of time t; a zone offset
// east of UTC in seconds may be given instead of the process's zone.
std::string monthDir(time_t t);
std::string dayFile(const std::string& name, time_t t);
std::string monthDirAtOffset(time_t t, long offset);
std::string dayFileAtOffset(const std::string& name, time_t t, long offset);

}  // namespace scribehall_test
