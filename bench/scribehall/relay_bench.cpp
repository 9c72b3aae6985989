// The relay of the log center on loopback: what the spool costs, and how fast a relaying center forwards.
//
// 1. Spool cost. logsend sends N lines to one center; A writes them to its files alone, B also relays
//    every line to an upstream center that is away, so every line goes into the relay spool on disk.
//    Each run is timed from the start of the sender until every line is in the files (flush commands
//    every 10 ms, files measured by size); A and B alternate, and the medians of the per-pair ratios of
//    lines per second and of the writer thread's CPU time per line, B/A, are reported.
// 2. Forwarding. logsend sends N lines to a relaying center connected to an upstream center; reported
//    are the ingest rate (until every line is in the relaying center's files), the forwarding rate
//    (until every line is in the upstream center's files), their ratio, and the relaying center's peak
//    resident memory; without and with a spool, alternately.
//
//   bench_scribehall_relay [--lines N] [--runs R] [--size B] [--connections C]

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "bench/scribehall/BenchProcess.h"
#include "tools/logsend/Load.h"
#include "tools/logsend/Sender.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const unsigned kNames = 8;

void fail(const std::string& what)
{
    fprintf(stderr, "%s\n", what.c_str());
    exit(1);
}

// One log center in `folder` (its roots, configuration and console output there).
struct Center {
    std::string folder;
    uint16_t port = 0;
    pid_t pid = -1;
    Sender flusher;

    std::string root() const { return folder + "/logs"; }

    void Start(const std::string& relayBlock)
    {
        fs::remove_all(folder);
        fs::create_directories(folder);
        port = freePort();
        std::string config = folder + "/scribehall.conf";
        std::ofstream(config) << "<LogLevel Screen = \"1\" >\n<Listen WorldServerPort = \"" << port
                              << "\" Host = \"127.0.0.1\" >\n<LogPath Platform = \"" << root()
                              << "/platform\" Gmt = \"" << root() << "/gmt\" >\n"
                              << relayBlock;
        std::string output = folder + "/scribehall.out";
        pid = spawn(SCRIBEHALL_BINARY, {config}, output);
        for (double end = nowSeconds() + 15; readFile(output).find("Enter main loop...") == std::string::npos;
             usleep(10000))
            if (nowSeconds() > end)
                fail("scribehall did not start: " + readFile(output));
        std::string error;
        if (!flusher.Connect("127.0.0.1", port, 5000, &error))
            fail("cannot reach scribehall: " + error);
    }

    void Flush()
    {
        flusher.Send(">1", 2);
        flusher.Service(0);
    }

    void Stop()
    {
        flusher.Disconnect(1000);
        kill(pid, SIGTERM);
        if (waitChild(pid) != 0)
            fail("scribehall failed: " + readFile(folder + "/scribehall.out"));
        fs::remove_all(folder);
    }
};

std::string relayBlock(uint16_t upstreamPort, const std::string& spoolFolder)
{
    std::string block =
        "<RelayServer bRelay = \"1\" Host = \"127.0.0.1\" Port = \"" + std::to_string(upstreamPort) + "\"";
    if (!spoolFolder.empty())
        block += " SpoolDir = \"" + spoolFolder + "\"";
    return block + " >\n";
}

struct Options {
    uint64_t lines = 1000000;
    int runs = 5;
    size_t size = 100;
    unsigned connections = 4;
};

pid_t startSender(const Options& options, uint16_t port, const std::string& output)
{
    return spawn(LOGSEND_BINARY,
                 {"-p", std::to_string(port), "--load", std::to_string(options.lines), "--size",
                  std::to_string(options.size), "--connections", std::to_string(options.connections), "--names",
                  std::to_string(kNames), "bench"},
                 output);
}

uint64_t expectedBytes(const Options& options)
{
    LoadOptions load{"127.0.0.1", 0, '0', "bench", options.lines, options.size, 1, kNames, 10000};
    uint64_t total = 0;
    for (uint64_t sequence = 0; sequence < options.lines; ++sequence) {
        std::string datagram = loadDatagram(load, sequence);
        total += datagram.size() - datagram.find('|');  // the text and its newline
    }
    return total;
}

struct Ingest {
    double linesPerSecond;
    double writerUsPerLine;  // CPU of the log store's writer thread
};

// Lines per second into the files of one center, relaying to an absent upstream through a spool or not
// relaying at all.
Ingest runIngest(const std::string& work, const Options& options, uint64_t bytes, bool spool)
{
    Center center;
    center.folder = work + "/center";
    std::string spoolFolder = work + "/spool";
    fs::remove_all(spoolFolder);
    center.Start(spool ? relayBlock(freePort(), spoolFolder) : std::string());
    double start = nowSeconds();
    pid_t sender = startSender(options, center.port, work + "/sender.out");
    while (bytesUnder(center.root()) < bytes) {
        center.Flush();
        usleep(10000);
    }
    double seconds = nowSeconds() - start;
    std::vector<double> threads = threadCpuSeconds(center.pid);
    double writer = threads.size() > 1 ? threads[1] : 0;
    if (waitChild(sender) != 0)
        fail("logsend failed: " + readFile(work + "/sender.out"));
    center.Stop();
    fs::remove_all(spoolFolder);
    return Ingest{options.lines / seconds, writer * 1e6 / options.lines};
}

struct Forwarding {
    double ingest;   // lines per second into the relaying center's files
    double forward;  // lines per second into the upstream center's files
    double peakMb;   // the relaying center's
    double lost;     // the share of lines that never reached the upstream center
};

Forwarding runForwarding(const std::string& work, const Options& options, uint64_t bytes, bool spool)
{
    Center upstream, relay;
    upstream.folder = work + "/upstream";
    relay.folder = work + "/relay";
    std::string spoolFolder = work + "/spool";
    fs::remove_all(spoolFolder);
    upstream.Start(std::string());
    relay.Start(relayBlock(upstream.port, spool ? spoolFolder : std::string()));
    usleep(300000);  // the relay connects

    double start = nowSeconds();
    pid_t sender = startSender(options, relay.port, work + "/sender.out");
    double ingestSeconds = 0, forwardSeconds = 0;
    uint64_t forwarded = 0;
    // Without a spool the relay may drop lines past its memory window: the upstream center then stops
    // growing short of every line.
    double lastGrowth = start;
    while (forwardSeconds == 0) {
        if (ingestSeconds == 0) {
            relay.Flush();
            if (bytesUnder(relay.root()) >= bytes)
                ingestSeconds = nowSeconds() - start;
        }
        upstream.Flush();
        uint64_t now = bytesUnder(upstream.root());
        if (now > forwarded) {
            forwarded = now;
            lastGrowth = nowSeconds();
        }
        if (forwarded >= bytes || (ingestSeconds != 0 && nowSeconds() - lastGrowth > 3))
            forwardSeconds = lastGrowth - start;
        usleep(10000);
        if (nowSeconds() - start > 600)
            fail("the relay did not settle in 10 minutes");
    }
    double peak = peakRssMb(relay.pid);
    if (waitChild(sender) != 0)
        fail("logsend failed: " + readFile(work + "/sender.out"));
    relay.Stop();
    upstream.Stop();
    fs::remove_all(spoolFolder);
    double forwardedLines = static_cast<double>(options.lines) * std::min(forwarded, bytes) / bytes;
    return Forwarding{options.lines / ingestSeconds, forwardedLines / forwardSeconds, peak,
                      1 - forwardedLines / options.lines};
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--lines") == 0)
            options.lines = std::stoull(argv[i + 1]);
        else if (strcmp(argv[i], "--runs") == 0)
            options.runs = std::stoi(argv[i + 1]);
        else if (strcmp(argv[i], "--size") == 0)
            options.size = std::stoul(argv[i + 1]);
        else if (strcmp(argv[i], "--connections") == 0)
            options.connections = static_cast<unsigned>(std::stoul(argv[i + 1]));
        else {
            fprintf(stderr, "usage: bench_scribehall_relay [--lines N] [--runs R] [--size B] [--connections C]\n");
            return 2;
        }
    }
    char pattern[] = "/tmp/scribehall_relay_bench.XXXXXX";
    std::string work = mkdtemp(pattern);
    enet_initialize();
    uint64_t bytes = expectedBytes(options);

    printf("relay spool cost: %llu lines of %zu bytes over %u connections, %d alternated runs of A (files alone) and "
           "B (files and the spool of a relay whose upstream is away)\n",
           static_cast<unsigned long long>(options.lines), options.size, options.connections, options.runs);
    std::vector<double> alone, spooled, ratios, cpuAlone, cpuSpooled, cpuRatios;
    for (int run = 0; run < options.runs; ++run) {
        bool spoolFirst = run % 2 == 1;
        Ingest b = spoolFirst ? runIngest(work, options, bytes, true) : Ingest{0, 0};
        Ingest a = runIngest(work, options, bytes, false);
        if (!spoolFirst)
            b = runIngest(work, options, bytes, true);
        alone.push_back(a.linesPerSecond);
        spooled.push_back(b.linesPerSecond);
        ratios.push_back(b.linesPerSecond / a.linesPerSecond);
        cpuAlone.push_back(a.writerUsPerLine);
        cpuSpooled.push_back(b.writerUsPerLine);
        cpuRatios.push_back(b.writerUsPerLine / a.writerUsPerLine);
        printf("  run %d: A %.0f lines/s, B %.0f lines/s, B/A %.2f; writer CPU A %.3f us/line, B %.3f us/line, "
               "B/A %.2f\n",
               run + 1, a.linesPerSecond, b.linesPerSecond, b.linesPerSecond / a.linesPerSecond, a.writerUsPerLine,
               b.writerUsPerLine, b.writerUsPerLine / a.writerUsPerLine);
        fflush(stdout);
    }
    printf("  median: A %.0f lines/s, B %.0f lines/s, B/A %.2f; writer CPU A %.3f us/line, B %.3f us/line, "
           "B/A %.2f\n\n",
           median(alone), median(spooled), median(ratios), median(cpuAlone), median(cpuSpooled), median(cpuRatios));

    printf("relay forwarding: a relaying center connected to an upstream center, without (M) and with (S) a spool\n");
    std::vector<double> ratioMemory, ratioSpool, peakMemory, peakSpool, forwardMemory, forwardSpool;
    for (int run = 0; run < options.runs; ++run) {
        for (int order = 0; order < 2; ++order) {
            bool spool = (order == 0) == (run % 2 == 1);
            Forwarding f = runForwarding(work, options, bytes, spool);
            printf("  run %d %c: ingest %.0f lines/s, forward %.0f lines/s, forward/ingest %.2f, peak %.1f MB, "
                   "lost %.1f%%\n",
                   run + 1, spool ? 'S' : 'M', f.ingest, f.forward, f.forward / f.ingest, f.peakMb, f.lost * 100);
            fflush(stdout);
            (spool ? ratioSpool : ratioMemory).push_back(f.forward / f.ingest);
            (spool ? peakSpool : peakMemory).push_back(f.peakMb);
            (spool ? forwardSpool : forwardMemory).push_back(f.forward);
        }
    }
    printf("  median M: forward %.0f lines/s, forward/ingest %.2f, peak %.1f MB\n", median(forwardMemory),
           median(ratioMemory), median(peakMemory));
    printf("  median S: forward %.0f lines/s, forward/ingest %.2f, peak %.1f MB\n", median(forwardSpool),
           median(ratioSpool), median(peakSpool));
    enet_deinitialize();
    fs::remove_all(work);
    return 0;
}
