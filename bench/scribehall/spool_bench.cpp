// What the relay spool adds to the log store's writer per line, in process: the store's own work for a
// line (the text and a newline appended to a buffered file) against that work plus appending the
// datagram to the spool (checksum, copy, the buffered write and a Sync every 1000 lines, as the writer's
// passes do). Run with --benchmark_repetitions and --benchmark_enable_random_interleaving and compare
// the medians.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Common/Memory/MemJeAlloc.h"
#include "Common/NGLog.h"
#include "scribehall/Spool.h"

namespace {

namespace fs = std::filesystem;

const size_t kDatagramSize = 100;
const long kFileBound = 64 << 20;        // the log file is cut back past this
const uint64_t kSpoolBound = 256 << 20;  // the spool is emptied past this

std::string workFolder()
{
    static std::string folder = [] {
        char pattern[] = "/tmp/relay_spool_bench.XXXXXX";
        std::string made = mkdtemp(pattern);
        atexit([] { fs::remove_all(workFolder()); });
        return made;
    }();
    return folder;
}

void ensureLog()
{
    if (CLog::getSingletonPtr() == nullptr) {
        CLog* log = ONEW CLog();
        log->log_level = 1;
    }
}

std::string datagram()
{
    std::string text = "0bench3|123456 ";
    text.resize(kDatagramSize, 'x');
    return text;
}

// The store's work for one line: the text after the "|" and a newline, into a buffered file.
struct StoreFile {
    FILE* file;
    long written = 0;
    StoreFile() : file(fopen((workFolder() + "/bench3_20240305.log").c_str(), "w")) {}
    ~StoreFile() { fclose(file); }
    void Write(const std::string& line)
    {
        const char* text = line.data() + 8;
        size_t length = line.size() - 8;
        fwrite_unlocked(text, 1, length, file);
        putc_unlocked('\n', file);
        written += static_cast<long>(length) + 1;
        if (written > kFileBound) {
            fflush(file);
            if (ftruncate(fileno(file), 0) == 0)
                rewind(file);
            written = 0;
        }
    }
};

void BM_StoreLine(benchmark::State& state)
{
    StoreFile store;
    std::string line = datagram();
    for (auto _ : state)
        store.Write(line);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreLine);

void BM_StoreLineAndSpool(benchmark::State& state)
{
    ensureLog();
    StoreFile store;
    std::string line = datagram();
    std::string folder = workFolder() + "/spool";
    fs::remove_all(folder);
    Spool spool;
    if (!spool.Open(folder.c_str(), 1ull << 30, 64ull << 20)) {
        state.SkipWithError("the spool cannot be opened");
        return;
    }
    uint64_t lines = 0;
    for (auto _ : state) {
        store.Write(line);
        spool.Append(line.data(), line.size());
        if (++lines % 1000 == 0)
            spool.Sync();
        if (spool.Bytes() > kSpoolBound) {
            state.PauseTiming();
            spool.Close();
            fs::remove_all(folder);
            spool.Open(folder.c_str(), 1ull << 30, 64ull << 20);
            state.ResumeTiming();
        }
    }
    spool.Close();
    fs::remove_all(folder);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreLineAndSpool);

}  // namespace
