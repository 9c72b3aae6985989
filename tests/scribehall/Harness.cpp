#include "tests/scribehall/Harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "tools/logsend/Sender.h"

extern char** environ;

namespace scribehall_test {

uint16_t freeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no free UDP port: " << strerror(errno);
    close(fd);
    return ntohs(address.sin_port);
}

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

ServerProcess::~ServerProcess()
{
    if (m_pid > 0 && Running()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void ServerProcess::Start(const std::vector<std::string>& args, const std::string& outputPath,
                          const std::vector<std::string>& environment, const std::string& program)
{
    m_outputPath = outputPath;
    m_status = -1;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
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
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int error = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        m_pid = -1;
        ADD_FAILURE() << "cannot start " << program << ": " << strerror(error);
    }
}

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

void startServer(ServerProcess& server, const TempDir& dir, const ServerConfig& config,
                 const std::vector<std::string>& environment)
{
    std::string configPath = dir / "scribehall.conf";
    writeFile(configPath, configText(config));
    server.Start({configPath}, dir / "server.out", environment);
    ASSERT_TRUE(server.WaitReady()) << server.Output();
}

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
    for (const std::string& line : lines)
        input += line + "\n";
    RunResult result = runLogsend({"-p", std::to_string(port), "-t", std::string(1, type), name}, input);
    if (result.status != 0)
        ADD_FAILURE() << "logsend: " << result.output;
    return result.status == 0;
}

bool sendFlush(uint16_t port)
{
    RunResult result = runLogsend({"-p", std::to_string(port), "--flush"});
    if (result.status != 0)
        ADD_FAILURE() << "logsend --flush: " << result.output;
    return result.status == 0;
}

bool sendDatagrams(uint16_t port, const std::vector<std::string>& datagrams)
{
    enet_initialize();
    bool ok = false;
    {
        Sender sender;
        std::string error;
        if (!sender.Connect("127.0.0.1", port, 5000, &error)) {
            ADD_FAILURE() << error;
        } else {
            ok = true;
            for (const std::string& datagram : datagrams) {
                ok = ok && sender.Send(datagram.data(), datagram.size());
                if (sender.sent() % 256 == 0)
                    sender.Service(0);
            }
            ok = ok && sender.WaitAcknowledged(10000);
            sender.Disconnect(2000);
        }
    }
    enet_deinitialize();
    return ok;
}

namespace {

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
    snprintf(text, sizeof(text), "%04d%02d/", date.tm_year + 1900, date.tm_mon + 1);
    return text;
}

std::string formatDay(const std::string& name, const struct tm& date)
{
    char text[64];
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

std::string monthDirAtOffset(time_t t, long offset)
{
    return formatMonth(brokenDown(t, &offset));
}

std::string dayFileAtOffset(const std::string& name, time_t t, long offset)
{
    return formatDay(name, brokenDown(t, &offset));
}

}  // namespace scribehall_test
