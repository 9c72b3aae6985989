/*
 * Helpers for the benchmarks: start a child program with its output in a file, reap it with its
 * CPU time, pick a loopback port, and read peak memory, per-thread CPU and disk bytes from /proc
 * and the filesystem. Each pid from spawn is meant to be reaped once by waitChild. peakRssMb and
 * threadCpuSeconds read /proc of a live process, so they must run before waitChild.
 */
#include "bench/scribehall/BenchProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/logsend/Sender.h"

namespace fs = std::filesystem;

double nowSeconds()
{
    return nowMs() / 1000.0;
}

// The zeroed port makes bind take a free port chosen by the kernel, read back by getsockname; the
// socket is closed first, so the port stays free only until something else binds it.
uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null and standard output goes to outputPath; dup2 sends error
    // to the same file, so it must come after the open of descriptor 1.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", program.c_str());
        exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int waitChild(pid_t pid, double* cpuSeconds)
{
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    if (cpuSeconds != nullptr)
        *cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                      usage.ru_stime.tv_usec / 1e6;
    // A child killed by a signal gives -1, so callers testing for non-zero treat it as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double peakRssMb(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stol(line.substr(6)) / 1024.0;
    // 0 when no VmHWM line is found.
    return 0;
}

std::vector<double> threadCpuSeconds(pid_t pid)
{
    std::vector<double> others;
    double main = 0;
    long ticks = sysconf(_SC_CLK_TCK);
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    for (const fs::directory_entry& task : fs::directory_iterator(taskDir)) {
        std::string stat = readFile(task.path().string() + "/stat");
        // The command name may hold spaces or ')', so fields are counted from the last ')'. The
        // text after ") " starts at field 3, which makes fields 14 and 15 utime and stime in clock
        // ticks.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        double seconds = static_cast<double>(utime + stime) / ticks;
        // The thread whose id equals the pid is the main thread.
        if (task.path().filename() == std::to_string(pid))
            main = seconds;
        else
            others.push_back(seconds);
    }
    // Sorting through reverse iterators puts the others busiest first. Main is then put in front,
    // so index 0 is the main thread (0 if not found) and index 1 is the busiest other thread.
    std::sort(others.rbegin(), others.rend());
    others.insert(others.begin(), main);
    return others;
}

uint64_t bytesUnder(const std::string& root)
{
    uint64_t total = 0;
    std::error_code error;
    // The error_code overloads skip unreadable or vanished entries instead of throwing while the
    // center writes under root.
    for (fs::recursive_directory_iterator it(root, error), end; it != end; it.increment(error))
        if (it->is_regular_file(error))
            total += it->file_size(error);
    return total;
}
