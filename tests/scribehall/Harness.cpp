/*
 * Starts the scribehall server as a child process with a generated configuration, drives it with
 * log lines, and reads back what it wrote or reported. ServerProcess spawns a program with its
 * stdout and stderr in one file, reaps it with non-blocking waitpid and kills it if it is still
 * running when destroyed. Lines reach the server through the logsend tool, through raw ENet
 * datagrams, or from LineStream, which keeps a window of numbered lines in flight on its own
 * thread and records each acknowledgement. LossyRelay sits between a client and the server on
 * loopback UDP and delays, drops or randomly loses datagrams. The remaining helpers read metrics
 * through a Python script and build the month directory and day file names the server writes to.
 */
#include "tests/scribehall/Harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tools/logsend/Sender.h"

// The process environment: Start merges it into the server's, and runLogsend passes it unchanged.
extern char** environ;

namespace scribehall_test {

namespace {

// How long the helpers give a connection and its acknowledgements: several senders started together on a
// busy machine, under a sanitizer, have been seen to need more than 10 s to connect.
const int kConnectMs = 30000;
// Must say the same as kConnectMs in seconds, because it is handed to logsend's -w option as text.
const char* const kConnectSeconds = "30";

}  // namespace

// Each call takes a fresh free UDP port and puts the three log roots under dir; every other field
// keeps its default.
ServerConfig rootsIn(const TempDir& dir)
{
    ServerConfig config;
    config.port = freeUdpPort();
    config.platform = dir / "platform";
    config.gmt = dir / "gmt";
    config.tmp = dir / "tmp";
    return config;
}

std::string configText(const ServerConfig& config)
{
    std::ostringstream text;
    text << "# test configuration\n"
         << "<LogLevel Screen = \"" << config.logLevel << "\" >\n"
         << "<Listen WorldServerPort = \"" << config.port << "\" Host = \"127.0.0.1\" >\n"
         << "<LogPath Platform = \"" << config.platform << "\"\n"
         << "         Gmt = \"" << config.gmt << "\"\n"
         << "         Tmp = \"" << config.tmp << "\" >\n";
    if (config.relayPort != 0)
        text << "<RelayServer bRelay = \"" << (config.relayOn ? 1 : 0) << "\" Host = \"127.0.0.1\" Port = \""
             << config.relayPort << "\" >\n";
    return text.str();
}

// Running reaps a child that has already ended, so only a live server is sent SIGKILL; the waitpid
// then reaps it so no zombie is left.
ServerProcess::~ServerProcess()
{
    if (m_pid > 0 && Running()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

// argv[0] is the program path. stdin is /dev/null, stdout truncates outputPath, and stderr is
// duplicated from it so both streams land in one file.
void ServerProcess::Start(const std::vector<std::string>& args, const std::string& outputPath,
                          const std::vector<std::string>& environment, const std::string& program)
{
    m_outputPath = outputPath;
    // Stays -1 unless Running later sees a normal exit, so WaitExit reports -1 for a death by
    // signal.
    m_status = -1;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    // An inherited entry is dropped when its text up to and including '=' matches one of the given
    // entries, so "TZ=UTC0" replaces any inherited "TZ=..." instead of appearing twice.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const std::string& own : environment)
            if (strncmp(*entry, own.c_str(), own.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must come after the addopen of fd 1, because fd 2 duplicates whatever fd 1 is at that point.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int error = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // With no pid, Running, Signal and the destructor do nothing.
        m_pid = -1;
        ADD_FAILURE() << "cannot start " << program << ": " << strerror(error);
    }
}

// Polls until the text appears or the process ends. It checks once more afterwards because the
// last output may arrive just before the exit or after the final poll.
bool ServerProcess::WaitOutput(const std::string& text, int timeoutMs)
{
    bool found = false;
    waitFor(
        [&] {
            found = Output().find(text) != std::string::npos;
            return found || !Running();
        },
        timeoutMs);
    return found || Output().find(text) != std::string::npos;
}

void ServerProcess::Signal(int sig)
{
    if (m_pid > 0)
        kill(m_pid, sig);
}

// WNOHANG returns 0 while the child runs. Any other result clears m_pid, so later calls return
// false without another waitpid and the recorded status stays.
bool ServerProcess::Running()
{
    if (m_pid <= 0)
        return false;
    int status;
    pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == 0)
        return true;
    if (done == m_pid)
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return false;
}

int ServerProcess::Stop(int sig, int timeoutMs)
{
    Signal(sig);
    return WaitExit(timeoutMs);
}

// On timeout the process is killed and reaped and a test failure is added; the return is then -1,
// as it is for a death by signal.
int ServerProcess::WaitExit(int timeoutMs)
{
    if (!waitFor([&] { return !Running(); }, timeoutMs)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        ADD_FAILURE() << "the server did not end within " << timeoutMs << " ms";
        return -1;
    }
    return m_status;
}

namespace {

// Overwrites dir/scribehall.conf on every start. The ASSERT returns only from this helper, so a
// caller that must stop on a server that never became ready has to check for a fatal failure
// itself.
void startWith(ServerProcess& server, const TempDir& dir, const std::string& configuration,
               const std::string& outputName, const std::vector<std::string>& environment)
{
    std::string configPath = dir / "scribehall.conf";
    writeFile(configPath, configuration);
    server.Start({configPath}, dir / outputName, environment);
    ASSERT_TRUE(server.WaitReady()) << server.Output();
}

}  // namespace

void startServer(ServerProcess& server, const TempDir& dir, const ServerConfig& config,
                 const std::vector<std::string>& environment)
{
    startWith(server, dir, configText(config), "server.out", environment);
}

// The caller names the output file, so a restarted server can write to a file of its own.
void Center::Start(const std::string& outputName)
{
    startWith(server, dir, configText(config) + blocks, outputName, {});
}

std::string statsBlock(uint16_t port)
{
    return "<Stats Port = \"" + std::to_string(port) + "\" Host = \"127.0.0.1\" >\n";
}

// Runs the script with stderr merged into its output. status is pclose's raw wait status, or -1
// when the pipe could not open.
Scrape scrape(uint16_t port, const std::string& path)
{
    std::string command = "/usr/bin/python3 " TEST_SOURCE_DIR "/scribehall/scrape_metrics.py http://127.0.0.1:" +
                          std::to_string(port) + path + " 2>&1";
    Scrape result;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.text.append(buffer, n);
    result.status = pipe != nullptr ? pclose(pipe) : -1;
    // Each line is either "CONTENT-TYPE <type>", "TYPE <name> <kind>", or a sample split at its
    // last space: the line requests_total{kind="line"} 3 stores 3 under
    // requests_total{kind="line"}.
    for (const std::string& line : splitLines(result.text)) {
        if (line.compare(0, 13, "CONTENT-TYPE ") == 0) {
            result.contentType = line.substr(13);
        } else if (line.compare(0, 5, "TYPE ") == 0) {
            size_t space = line.find(' ', 5);
            result.types[line.substr(5, space - 5)] = line.substr(space + 1);
        } else {
            size_t space = line.rfind(' ');
            if (space != std::string::npos)
                result.samples[line.substr(0, space)] = strtod(line.c_str() + space + 1, nullptr);
        }
    }
    return result;
}

// Scrapes again until done accepts the result or the time runs out. last must not be null and
// holds the most recent scrape, so a caller can report it on failure.
bool scrapeUntil(uint16_t port, const std::function<bool(Scrape&)>& done, int timeoutMs, Scrape* last)
{
    return waitFor(
        [&] {
            *last = scrape(port);
            return done(*last);
        },
        timeoutMs);
}

// The directory is opened to everyone and the binary copied into it so that user and group 65534
// can run it and write there. prlimit applies the nofile limit and then runs setpriv, which drops
// the ids and clears the groups. Unlike startServer, this does not wait for readiness.
void startUnprivileged(ServerProcess& server, const TempDir& dir, const ServerConfig& config,
                       const std::string& nofile)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::permissions(dir.path(), fs::perms::all, error);
    fs::create_directories(dir / "bin", error);
    fs::copy_file(SCRIBEHALL_BINARY, dir / "bin/scribehall", fs::copy_options::overwrite_existing, error);
    if (error)
        ADD_FAILURE() << "cannot copy the program: " << error.message();
    writeFile(dir / "scribehall.conf", configText(config));
    server.Start({"--nofile=" + nofile, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  dir / "bin/scribehall", dir / "scribehall.conf"},
                 dir / "server.out", {}, "/usr/bin/prlimit");
}

// Blocks until logsend exits. Input comes from a file on stdin, and stdout and stderr are
// collected in one file. The status is -1 if the spawn fails or logsend dies by a signal.
RunResult runLogsend(const std::vector<std::string>& args, const std::string& input)
{
    TempDir dir;
    writeFile(dir / "input", input);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(LOGSEND_BINARY));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::string outputPath = dir / "output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir / "input").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int error = posix_spawn(&pid, LOGSEND_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return RunResult{-1, std::string("cannot start logsend: ") + strerror(error)};
    int status = 0;
    waitpid(pid, &status, 0);
    return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outputPath)};
}

bool sendLines(uint16_t port, char type, const std::string& name, const std::vector<std::string>& lines)
{
    std::string input;
    // Each line gets its own newline, so logsend sees one record per entry, and an empty entry is
    // still sent.
    for (const std::string& line : lines)
        input += line + "\n";
    RunResult result =
        runLogsend({"-p", std::to_string(port), "-w", kConnectSeconds, "-t", std::string(1, type), name}, input);
    if (result.status != 0)
        ADD_FAILURE() << "logsend: " << result.output;
    return result.status == 0;
}

bool sendFlush(uint16_t port)
{
    RunResult result = runLogsend({"-p", std::to_string(port), "-w", kConnectSeconds, "--flush"});
    if (result.status != 0)
        ADD_FAILURE() << "logsend --flush: " << result.output;
    return result.status == 0;
}

// ENet is initialised for this call alone. The inner scope destroys the Sender before
// enet_deinitialize runs.
bool sendDatagrams(uint16_t port, const std::vector<std::string>& datagrams)
{
    enet_initialize();
    bool ok = false;
    {
        Sender sender;
        std::string error;
        if (!sender.Connect("127.0.0.1", port, kConnectMs, &error)) {
            ADD_FAILURE() << error;
        } else {
            ok = true;
            for (const std::string& datagram : datagrams) {
                // After the first failed send, ok short-circuits and the rest of the datagrams are
                // not sent.
                ok = ok && sender.Send(datagram.data(), datagram.size());
                // Servicing every 256 sends lets ENet move queued packets out during a long batch
                // instead of holding them all until WaitAcknowledged.
                if (sender.sent() % 256 == 0)
                    sender.Service(0);
            }
            ok = ok && sender.WaitAcknowledged(kConnectMs);
            sender.Disconnect(2000);
        }
    }
    enet_deinitialize();
    return ok;
}

LineStream::LineStream(uint16_t port, const std::string& name) : m_port(port), m_name(name)
{
    // The static local runs enet_initialize once per process, however many streams are made.
    static bool initialised = enet_initialize() == 0;
    if (!initialised)
        ADD_FAILURE() << "ENet cannot start";
    m_thread = std::thread(&LineStream::Run, this);
}

LineStream::~LineStream()
{
    Stop();
}

// Can be called more than once: after the join the thread is no longer joinable.
void LineStream::Stop()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

// m_connected is 0 while connecting, 1 once connected and -1 on failure. Waiting for any nonzero
// value returns as soon as Run settles either way.
bool LineStream::WaitConnected()
{
    waitFor([&] { return m_connected.load() != 0; }, kConnectMs);
    return m_connected.load() == 1;
}

namespace {

// What the free callback of one packet needs: the stream and the line's number.
struct PacketTag {
    std::vector<LineStream::Acknowledged>* acknowledged;
    std::atomic<uint64_t>* highest;
    // The line number written at the start of the datagram's text.
    uint64_t number;
};

}  // namespace

// Runs whenever ENet frees a packet, whether it was acknowledged or not. The tag is deleted in
// every case, and highest only ever grows.
void LineStream::OnPacketFree(ENetPacket* packet)
{
    PacketTag* tag = static_cast<PacketTag*>(packet->userData);
    // ENet marks a reliable packet sent when the peer acknowledged it.
    if (packet->flags & ENET_PACKET_FLAG_SENT) {
        tag->acknowledged->push_back(Acknowledged{tag->number, nowMs()});
        if (tag->number > tag->highest->load())
            tag->highest->store(tag->number);
    }
    delete tag;
}

// Connects within kConnectMs, polling in 50 ms steps. It then keeps at most kWindow lines
// unacknowledged: each round tops up the window and services the host for 1 ms, and
// acknowledgements arrive through OnPacketFree during that servicing.
void LineStream::Run()
{
    const uint64_t kWindow = 8192;
    ENetHost* host = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = m_port;
    ENetPeer* peer = host != nullptr ? enet_host_connect(host, &address, 2, 0) : nullptr;
    ENetEvent event;
    bool connected = false;
    for (uint64_t deadline = nowMs() + kConnectMs; peer != nullptr && !connected && nowMs() < deadline;)
        connected = enet_host_service(host, &event, 50) > 0 && event.type == ENET_EVENT_TYPE_CONNECT;
    m_connected.store(connected ? 1 : -1);

    std::string filler(100, 'x');
    uint64_t next = 0;
    while (connected && !m_stop.load()) {
        while (m_sent.load() - m_acknowledged.size() < kWindow) {
            std::string datagram = "0" + m_name + "|" + std::to_string(next) + " ";
            datagram += filler.substr(0, 100 - datagram.size());
            ENetPacket* packet = enet_packet_create(datagram.data(), datagram.size(), ENET_PACKET_FLAG_RELIABLE);
            packet->userData = new PacketTag{&m_acknowledged, &m_highestAcknowledged, next};
            packet->freeCallback = OnPacketFree;
            // Destroying the refused packet runs OnPacketFree, which frees the tag without
            // recording it. next is not advanced, so the same number is tried on the next round.
            if (enet_peer_send(peer, 0, packet) != 0) {
                enet_packet_destroy(packet);
                break;
            }
            ++next;
            m_sent.store(next);
        }
        // After one service call, check_events drains the events already queued without waiting
        // again. A disconnect ends the stream.
        for (int result = enet_host_service(host, &event, 1); result > 0;
             result = enet_host_check_events(host, &event)) {
            if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                connected = false;
            else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(event.packet);
        }
    }
    if (host != nullptr)
        enet_host_destroy(host);  // frees what was not acknowledged
}

// The front socket binds to an ephemeral loopback port, reported by port(), where clients send.
// The back socket is connected to the server, so plain send reaches it and its replies come back
// there.
LossyRelay::LossyRelay(uint16_t serverPort)
{
    m_front = socket(AF_INET, SOCK_DGRAM, 0);
    m_back = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(m_front, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(m_front, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "relay socket: " << strerror(errno);
    m_port = ntohs(address.sin_port);
    address.sin_port = htons(serverPort);
    if (connect(m_back, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        ADD_FAILURE() << "relay socket: " << strerror(errno);
    m_thread = std::thread(&LossyRelay::Run, this);
}

// The thread is joined before the sockets close, so Run never polls a closed descriptor.
LossyRelay::~LossyRelay()
{
    m_stop.store(true);
    m_thread.join();
    close(m_front);
    close(m_back);
}

// Sets a deadline; Run drops only while the clock is before it, and 0 means no window was ever
// set.
void LossyRelay::DropFor(int ms)
{
    m_dropUntilMs.store(static_cast<int64_t>(nowMs()) + ms);
}

// Each remembered text starts with '|', so parsing starts one byte in: "|17 " gives 17.
std::vector<uint64_t> LossyRelay::Dropped()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<uint64_t> numbers;
    for (const std::string& text : m_droppedLines)
        numbers.push_back(strtoull(text.c_str() + 1, nullptr, 10));
    return numbers;
}

// While anything is held, new datagrams queue behind it even when the delay is back to 0, so the
// order in each direction is kept. Replies go to the client address that Run last recorded.
void LossyRelay::Forward(bool toServer, const char* data, size_t length, const sockaddr_in& sender,
                         socklen_t senderLength)
{
    const int delay = m_delayMs.load();
    if (delay > 0 || !m_held.empty()) {
        m_held.push_back(Held{static_cast<int64_t>(nowMs()) + delay, toServer, std::string(data, length), sender,
                              senderLength});
        return;
    }
    if (toServer)
        send(m_back, data, length, 0);
    else
        sendto(m_front, data, length, 0, reinterpret_cast<const sockaddr*>(&sender), senderLength);
}

// Each call advances the state once. With percent 10, a datagram is lost when the state modulo 100
// is 0 to 9.
bool LossyRelay::LostAtRandom()
{
    const int percent = m_lossPercent.load();
    if (percent <= 0)
        return false;
    // xorshift64: the same losses in every run.
    m_random ^= m_random << 13;
    m_random ^= m_random >> 7;
    m_random ^= m_random << 17;
    return static_cast<int>(m_random % 100) < percent;
}

// Stops at the first entry that is not yet due, so a later entry that is due never overtakes it.
void LossyRelay::ForwardDue()
{
    const int64_t now = static_cast<int64_t>(nowMs());
    while (!m_held.empty() && m_held.front().dueMs <= now) {
        const Held& held = m_held.front();
        if (held.toServer)
            send(m_back, held.bytes.data(), held.bytes.size(), 0);
        else
            sendto(m_front, held.bytes.data(), held.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&held.sender),
                   held.senderLength);
        m_held.pop_front();
    }
}

// The poll timeout is at most 20 ms and shrinks to the time left before the next held datagram, so
// delays are kept to the millisecond. One client is assumed: replies go to the last client
// address, and server packets that arrive before any client has spoken are read and discarded.
void LossyRelay::Run()
{
    sockaddr_in sender{};
    socklen_t senderLength = 0;
    char buffer[65536];
    while (!m_stop.load()) {
        ForwardDue();
        int timeoutMs = 20;
        if (!m_held.empty())
            timeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(20, m_held.front().dueMs - nowMs())));
        pollfd fds[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            senderLength = sizeof(sender);
            ssize_t n = recvfrom(m_front, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (n <= 0)
                continue;
            std::string datagram(buffer, static_cast<size_t>(n));
            bool drop = false;
            int64_t until = m_dropUntilMs.load();
            // In a drop window, the first datagram holding "|<number> " texts is remembered and
            // dropped; any later one holding a remembered text, such as an ENet retransmission, is
            // dropped while the window lasts. The lock is shared with Dropped.
            if (until != 0 && static_cast<int64_t>(nowMs()) < until) {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_droppedLines.empty()) {
                    // The first datagram with lines: remember them ("|<number> ") and drop it.
                    for (size_t bar = datagram.find('|'); bar != std::string::npos; bar = datagram.find('|', bar + 1)) {
                        size_t space = datagram.find(' ', bar);
                        // Needs at least one byte between the bar and the space, so "0s|7 xxx"
                        // remembers "|7 ", while "a| b" is skipped.
                        if (space != std::string::npos && space > bar + 1)
                            m_droppedLines.push_back(datagram.substr(bar, space - bar + 1));
                    }
                    drop = !m_droppedLines.empty();
                } else {
                    for (const std::string& text : m_droppedLines)
                        drop = drop || datagram.find(text) != std::string::npos;
                }
            }
            if (!drop && !LostAtRandom())
                Forward(true, datagram.data(), datagram.size(), sender, senderLength);
        }
        if ((fds[1].revents & POLLIN) && senderLength != 0) {
            ssize_t n = recv(m_back, buffer, sizeof(buffer), 0);
            if (n > 0 && !LostAtRandom())
                Forward(false, buffer, static_cast<size_t>(n), sender, senderLength);
        } else if (fds[1].revents & POLLIN) {
            recv(m_back, buffer, sizeof(buffer), 0);
        }
    }
}

// Reads every file under root but keeps only those whose base name starts with name followed by
// '_', so the files of "s" are read and those of "s2" are not. A line with no leading digits
// counts as 0.
std::set<uint64_t> numbersInLogs(const std::string& root, const std::string& name)
{
    std::set<uint64_t> numbers;
    for (const auto& file : readTree(root)) {
        std::string base = file.first.substr(file.first.rfind('/') + 1);
        if (base.compare(0, name.size() + 1, name + "_") != 0)
            continue;
        for (const std::string& line : splitLines(file.second))
            numbers.insert(strtoull(line.c_str(), nullptr, 10));
    }
    return numbers;
}

namespace {

// With an offset, the time is shifted that many seconds and broken down as UTC, which gives a
// fixed zone; without one, the test process's local zone is used.
struct tm brokenDown(time_t t, const long* offset)
{
    struct tm result;
    if (offset != nullptr) {
        time_t shifted = t + *offset;
        gmtime_r(&shifted, &result);
    } else {
        localtime_r(&t, &result);
    }
    return result;
}

std::string formatMonth(const struct tm& date)
{
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the two adjustments; the trailing slash
    // lets the result be joined straight to a file name.
    snprintf(text, sizeof(text), "%04d%02d/", date.tm_year + 1900, date.tm_mon + 1);
    return text;
}

std::string formatDay(const std::string& name, const struct tm& date)
{
    char text[64];
    // The suffix is always 13 bytes ('_', eight digits, ".log"), so a 242-byte name gives a
    // 255-byte file name.
    snprintf(text, sizeof(text), "_%04d%02d%02d.log", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    return name + text;
}

}  // namespace

std::string monthDir(time_t t)
{
    return formatMonth(brokenDown(t, nullptr));
}

std::string dayFile(const std::string& name, time_t t)
{
    return formatDay(name, brokenDown(t, nullptr));
}

// offset is in seconds added to t: with 3600, a time of 23:30 UTC falls on the next day's
// directory and file.
std::string monthDirAtOffset(time_t t, long offset)
{
    return formatMonth(brokenDown(t, &offset));
}

std::string dayFileAtOffset(const std::string& name, time_t t, long offset)
{
    return formatDay(name, brokenDown(t, &offset));
}

}  // namespace scribehall_test
