// End-to-end throughput of the log center on loopback, against a bare ENet receiver.
//
// For each datagram size (40, 100, 300 bytes) and each number of connections (1, 4), logsend sends N
// generated lines over 8 log names. Run A is the bare receiver (bench_bare_receiver: ENet with
// scribehall's host settings, copying each packet); it is timed from the start of the sender until the
// receiver has seen the last packet. Run B is scribehall; it is timed from the start of the sender until
// every line is in its file (the store flushes what each writer pass wrote; the files are measured by
// size every 2 ms, then their lines are counted). A and B alternate pair by pair, R rounds, and which
// one goes first alternates too. Each pair gives a ratio of B's lines per second to A's; the median
// ratio is reported with the spread of the pairs (lowest and highest), the lines lost over all rounds
// (lines sent that the receiver did not count, or that are not in scribehall's files: 0 unless
// something is wrong), the CPU time per line of the receiving process, split by thread for scribehall
// (receive loop / writer), and the peak resident memory.
//
// With --against PATH, run A is instead another scribehall binary (a build without the change to be
// measured). With --scribehall PATH, run B is that binary instead of this build's (an older build
// against the bare receiver, for figures from before a change). --names K spreads the lines over K logs (default 8); the cost of a per-pass flush grows
// with the number of files written in one pass.
//
// With --clickhouse, a private ClickHouse server (Debian's clickhouse-server, on loopback) is started,
// run A is scribehall writing files alone and run B is scribehall with its ClickHouse sink on, timed
// until every line is in its file and in a table of its own; B's table must then hold exactly as many
// rows as lines were sent.
//
//   bench_scribehall [--lines N] [--runs R] [--sizes 40,100,300] [--connections 1,4] [--names K]
//                    [--scribehall PATH] [--against PATH | --clickhouse]

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "scribehall/ClickHouseHttp.h"
#include "tests/scribehall/ClickHouseServer.h"
#include "bench/scribehall/BenchProcess.h"
#include "tools/logsend/Load.h"
#include "tools/logsend/Sender.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

unsigned g_names = 8;

// The ClickHouse server of --clickhouse, and the number of the next run's table.
scribehall_test::ClickHouseServer* g_clickhouse = nullptr;
int g_table = 0;

struct Measure {
    double linesPerSecond = 0;
    double cpuPerLineUs = 0;      // the whole receiving process
    double receiveCpuPerLineUs = 0;  // scribehall's main thread
    double writerCpuPerLineUs = 0;   // scribehall's busiest other thread
    double peakRssMb = 0;
    uint64_t lost = 0;  // lines sent that did not arrive (A) or are not in the files (B)
};

// How long a run waits, once the sender is done, for the last lines before it counts the rest lost.
const double kSettleSeconds = 10;

long long monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool waitOutput(const std::string& path, const std::string& text, double timeoutSeconds)
{
    for (double end = nowSeconds() + timeoutSeconds; nowSeconds() < end; usleep(10000))
        if (readFile(path).find(text) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> loadArgs(uint16_t port, uint64_t lines, size_t size, unsigned connections)
{
    return {"-p", std::to_string(port), "--load", std::to_string(lines), "--size", std::to_string(size),
            "--connections", std::to_string(connections), "--names", std::to_string(g_names), "bench"};
}

Measure runBare(const std::string& work, uint64_t lines, size_t size, unsigned connections)
{
    uint16_t port = freePort();
    std::string output = work + "/bare.out";
    pid_t receiver = spawn(BARE_RECEIVER_BINARY, {std::to_string(port), std::to_string(lines)}, output);
    if (!waitOutput(output, "ready", 10)) {
        fprintf(stderr, "the bare receiver did not start\n");
        exit(1);
    }
    long long start = monotonicNs();
    pid_t sender = spawn(LOGSEND_BINARY, loadArgs(port, lines, size, connections), work + "/sender.out");
    if (waitChild(sender, nullptr) != 0) {
        fprintf(stderr, "logsend failed: %s\n", readFile(work + "/sender.out").c_str());
        exit(1);
    }
    Measure measure;
    double cpu = 0;
    waitChild(receiver, &cpu);
    std::string text = readFile(output);
    size_t done = text.find("done ");
    size_t received = text.find("received ");
    size_t peak = text.find("peak ");
    if (received == std::string::npos || peak == std::string::npos) {
        fprintf(stderr, "the bare receiver failed: %s\n", text.c_str());
        exit(1);
    }
    measure.lost = lines - std::min<uint64_t>(lines, std::stoull(text.substr(received + 9)));
    // Without every packet there is no end time: the run counts as the time until the sender gave up.
    long long end = done != std::string::npos ? std::stoll(text.substr(done + 5)) : monotonicNs();
    double seconds = (end - start) / 1e9;
    measure.linesPerSecond = lines / seconds;
    measure.cpuPerLineUs = cpu * 1e6 / lines;
    measure.peakRssMb = std::stol(text.substr(peak + 5)) / 1024.0;
    return measure;
}

uint64_t linesUnder(const std::string& root)
{
    uint64_t total = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) {
            std::string text = readFile(entry.path().string());
            total += std::count(text.begin(), text.end(), '\n');
        }
    return total;
}

// Rows in ClickHouse table `table`; 0 when it cannot be read.
uint64_t rowsIn(const std::string& table)
{
    return strtoull(g_clickhouse->query("SELECT count() FROM " + table).c_str(), nullptr, 10);
}

// With `sink`, the ClickHouse sink writes into a fresh table and the run ends once it holds every line.
Measure runScribehall(const std::string& binary, const std::string& work, uint64_t lines, size_t size,
                      unsigned connections, uint64_t expectedBytes, bool sink = false)
{
    uint16_t port = freePort();
    std::string root = work + "/logs";
    fs::remove_all(root);
    fs::remove_all(work + "/spool");
    std::string config = work + "/scribehall.conf";
    const std::string table = "lines" + std::to_string(++g_table);
    {
        std::ofstream out(config);
        out << "<LogLevel Screen = \"1\" >\n<Listen WorldServerPort = \"" << port
            << "\" Host = \"127.0.0.1\" >\n<LogPath Platform = \"" << root << "/platform\" Gmt = \"" << root
            << "/gmt\" >\n";
        if (sink)
            out << "<ClickHouse Url = \"" << g_clickhouse->url() << "\" Table = \"" << table
                << "\" User = \"scribe\" Password = \"bench\" BatchLines = \"50000\" BatchMs = \"200\" SpoolDir = \""
                << work << "/spool\" >\n";
    }
    std::string output = work + "/scribehall.out";
    pid_t server = spawn(binary, {config}, output);
    if (!waitOutput(output, "Enter main loop...", 15)) {
        fprintf(stderr, "scribehall did not start: %s\n", readFile(output).c_str());
        exit(1);
    }
    Sender flusher;
    std::string error;
    if (!flusher.Connect("127.0.0.1", port, 5000, &error)) {
        fprintf(stderr, "cannot reach scribehall: %s\n", error.c_str());
        exit(1);
    }

    double start = nowSeconds();
    pid_t sender = spawn(LOGSEND_BINARY, loadArgs(port, lines, size, connections), work + "/sender.out");
    int senderStatus = -1;
    bool senderDone = false;
    double settleEnd = 0;
    uint64_t nextRowCheck = 0;
    auto done = [&] {
        if (bytesUnder(root) < expectedBytes)
            return false;
        if (!sink)
            return true;
        if (nowMs() < nextRowCheck)
            return false;
        nextRowCheck = nowMs() + 50;
        return rowsIn(table) >= lines;
    };
    // The store flushes what each pass wrote; the flush command after the sender is done only makes sure
    // (a line left in a buffer would otherwise count as lost).
    while (!done() && (!senderDone || nowSeconds() < settleEnd)) {
        if (senderDone) {
            flusher.Send(">1", 2);
            flusher.Service(0);
        }
        usleep(2000);
        int status;
        if (!senderDone && waitpid(sender, &status, WNOHANG) == sender) {
            senderDone = true;
            settleEnd = nowSeconds() + kSettleSeconds;
            senderStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (senderStatus != 0) {
                fprintf(stderr, "logsend failed: %s\n", readFile(work + "/sender.out").c_str());
                exit(1);
            }
        }
    }
    double seconds = nowSeconds() - start;
    if (!senderDone)
        waitChild(sender, nullptr);

    std::vector<double> threads = threadCpuSeconds(server);
    double peak = peakRssMb(server);
    flusher.Disconnect(1000);
    kill(server, SIGTERM);
    Measure measure;
    measure.peakRssMb = peak;
    double cpu = 0;
    if (waitChild(server, &cpu) != 0) {
        fprintf(stderr, "scribehall failed: %s\n", readFile(output).c_str());
        exit(1);
    }
    uint64_t written = linesUnder(root);
    if (written > lines) {
        fprintf(stderr, "scribehall wrote %llu lines of %llu\n", static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(lines));
        exit(1);
    }
    measure.lost = lines - written;
    fs::remove_all(root);
    if (sink) {
        uint64_t rows = rowsIn(table);
        if (rows != lines) {
            fprintf(stderr, "ClickHouse holds %llu rows of %llu lines\n", static_cast<unsigned long long>(rows),
                    static_cast<unsigned long long>(lines));
            exit(1);
        }
        g_clickhouse->query("DROP TABLE " + table);
    }
    measure.linesPerSecond = lines / seconds;
    measure.cpuPerLineUs = cpu * 1e6 / lines;
    measure.receiveCpuPerLineUs = threads[0] * 1e6 / lines;
    measure.writerCpuPerLineUs = threads.size() > 1 ? threads[1] * 1e6 / lines : 0;
    return measure;
}

std::vector<unsigned long> parseList(const char* text)
{
    std::vector<unsigned long> values;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        values.push_back(std::stoul(item));
    return values;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t lines = 1000000;
    int runs = 5;
    std::vector<unsigned long> sizes = {40, 100, 300};
    std::vector<unsigned long> connectionCounts = {1, 4};
    std::string against;
    std::string scribehall = SCRIBEHALL_BINARY;
    bool clickhouse = false;
    for (int i = 1; i < argc; i += 2) {
        if (strcmp(argv[i], "--clickhouse") == 0) {
            clickhouse = true;
            --i;
        } else if (i + 1 >= argc)
            i = -2;  // a setting without its value
        else if (strcmp(argv[i], "--lines") == 0)
            lines = std::stoull(argv[i + 1]);
        else if (strcmp(argv[i], "--runs") == 0)
            runs = std::stoi(argv[i + 1]);
        else if (strcmp(argv[i], "--sizes") == 0)
            sizes = parseList(argv[i + 1]);
        else if (strcmp(argv[i], "--connections") == 0)
            connectionCounts = parseList(argv[i + 1]);
        else if (strcmp(argv[i], "--names") == 0)
            g_names = static_cast<unsigned>(std::stoul(argv[i + 1]));
        else if (strcmp(argv[i], "--scribehall") == 0)
            scribehall = argv[i + 1];
        else if (strcmp(argv[i], "--against") == 0)
            against = argv[i + 1];
        else
            i = -2;
        if (i < 0 || (clickhouse && !against.empty())) {
            fprintf(stderr, "usage: bench_scribehall [--lines N] [--runs R] [--sizes 40,100,300] [--connections 1,4] "
                            "[--names K] [--scribehall PATH] [--against PATH | --clickhouse]\n");
            return 2;
        }
    }
    char pattern[] = "/tmp/scribehall_bench.XXXXXX";
    std::string work = mkdtemp(pattern);
    enet_initialize();
    std::unique_ptr<scribehall_test::ClickHouseServer> clickhouseServer;
    if (clickhouse) {
        ClickHouseHttp::GlobalInit();
        fs::create_directories(work + "/clickhouse");
        clickhouseServer.reset(new scribehall_test::ClickHouseServer(work + "/clickhouse", "bench"));
        if (!clickhouseServer->Start()) {
            fprintf(stderr, "clickhouse-server did not start: %s\n", readFile(work + "/clickhouse/stdout.log").c_str());
            return 1;
        }
        g_clickhouse = clickhouseServer.get();
    }

    printf("scribehall end to end: %llu lines over %u logs on loopback, %d alternated runs of A (%s) and B "
           "(%s%s)\n\n",
           static_cast<unsigned long long>(lines), g_names, runs,
           clickhouse ? "scribehall, files alone" : against.empty() ? "bare ENet receiver" : against.c_str(),
           scribehall.c_str(), clickhouse ? " with its ClickHouse sink" : "");
    // Run A: the bare receiver, or the other scribehall (whose per-thread figures then fill the A columns).
    auto runA = [&](uint64_t n, size_t size, unsigned connections, uint64_t expectedBytes) {
        if (clickhouse)
            return runScribehall(SCRIBEHALL_BINARY, work, n, size, connections, expectedBytes);
        if (against.empty())
            return runBare(work, n, size, connections);
        Measure other = runScribehall(against, work, n, size, connections, expectedBytes);
        other.receiveCpuPerLineUs = other.writerCpuPerLineUs;  // shown in the "A us/l" column as its writer
        other.cpuPerLineUs = other.writerCpuPerLineUs;
        return other;
    };
    printf("%5s %5s | %12s %12s %7s %11s | %6s %6s | %8s %8s %8s %8s | %7s %7s\n", "size", "conns", "A lines/s",
           "B lines/s", "B/A", "spread", "A lost", "B lost", "A us/l", "B us/l", "B recv", "B write", "A MB", "B MB");
    for (unsigned long size : sizes) {
        LoadOptions options{"127.0.0.1", 0, '0', "bench", lines, size, 1, g_names, 10000};
        uint64_t expectedBytes = 0;
        for (uint64_t sequence = 0; sequence < lines; ++sequence) {
            std::string datagram = loadDatagram(options, sequence);
            expectedBytes += datagram.size() - datagram.find('|');  // the text and its newline
        }
        for (unsigned long connections : connectionCounts) {
            std::vector<double> ratios, cpuRatios;
            std::vector<Measure> bare, hall;
            for (int run = 0; run < runs; ++run) {
                // Alternate which one goes first, so that neither always meets a warmer machine.
                if (run % 2 == 0) {
                    bare.push_back(runA(lines, size, connections, expectedBytes));
                    hall.push_back(
                        runScribehall(scribehall, work, lines, size, connections, expectedBytes, clickhouse));
                } else {
                    hall.push_back(
                        runScribehall(scribehall, work, lines, size, connections, expectedBytes, clickhouse));
                    bare.push_back(runA(lines, size, connections, expectedBytes));
                }
                ratios.push_back(hall.back().linesPerSecond / bare.back().linesPerSecond);
                cpuRatios.push_back(bare.back().cpuPerLineUs / hall.back().receiveCpuPerLineUs);
            }
            auto med = [](const std::vector<Measure>& measures, double Measure::*field) {
                std::vector<double> values;
                for (const Measure& m : measures)
                    values.push_back(m.*field);
                return median(values);
            };
            auto lost = [](const std::vector<Measure>& measures) {
                uint64_t total = 0;
                for (const Measure& m : measures)
                    total += m.lost;
                return static_cast<unsigned long long>(total);
            };
            char spread[32];
            snprintf(spread, sizeof(spread), "%.2f-%.2f", *std::min_element(ratios.begin(), ratios.end()),
                     *std::max_element(ratios.begin(), ratios.end()));
            printf("%5lu %5lu | %12.0f %12.0f %7.2f %11s | %6llu %6llu | %8.2f %8.2f %8.2f %8.2f | %7.1f %7.1f\n",
                   size, connections, med(bare, &Measure::linesPerSecond), med(hall, &Measure::linesPerSecond),
                   median(ratios), spread, lost(bare), lost(hall), med(bare, &Measure::cpuPerLineUs),
                   med(hall, &Measure::cpuPerLineUs),
                   med(hall, &Measure::receiveCpuPerLineUs), med(hall, &Measure::writerCpuPerLineUs),
                   med(bare, &Measure::peakRssMb), med(hall, &Measure::peakRssMb));
            printf("            ratios:");
            for (double ratio : ratios)
                printf(" %.2f", ratio);
            printf("\n");
            if (against.empty() && !clickhouse) {
                printf("            receive CPU A/B: %.2f (", median(cpuRatios));
                for (size_t i = 0; i < cpuRatios.size(); ++i)
                    printf(i == 0 ? "%.2f" : " %.2f", cpuRatios[i]);
                printf(")\n");
            }
            fflush(stdout);
        }
    }
    printf("\nB/A is the median of the per-pair ratios, spread their lowest and highest; lost: lines lost over every\n"
           "round; the other columns are medians. us/l: CPU microseconds per line of the receiving process\n"
           "(B recv: scribehall's receive loop, B write: its writer thread). Receive CPU A/B: the median, then\n"
           "each pair's, of the bare receiver's CPU per line over scribehall's receive loop's, the rate the loop\n"
           "would reach beside the bare receiver were both alone on their cores.\n");
    if (!against.empty())
        printf("With --against, A us/l is the other scribehall's writer thread, to be read beside B write.\n");
    enet_deinitialize();
    clickhouseServer.reset();
    fs::remove_all(work);
    return 0;
}
