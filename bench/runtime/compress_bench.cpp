// CompressBytes on 1 KiB and 64 KiB of message-like text, against calling zlib's compress2 directly into
// a buffer sized once: the difference is what CompressBytes adds around zlib (sizing the vector).

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "Common/Util.h"

namespace {

// Serialised game messages: repeated field names, varying numbers.
std::string messages(size_t size)
{
    // The fixed seed makes every run, and both benchmarks, compress the same text, so their
    // timings and ratios can be compared.
    std::mt19937 random(1024);
    std::string text;
    char line[128];
    while (text.size() < size) {
        snprintf(line, sizeof(line), "{\"op\":%u,\"id\":%u,\"x\":%u,\"y\":%u,\"name\":\"player%u\"}\n",
                 static_cast<unsigned>(random() % 64), static_cast<unsigned>(random()),
                 static_cast<unsigned>(random() % 4096), static_cast<unsigned>(random() % 4096),
                 static_cast<unsigned>(random() % 100000));
        text += line;
    }
    // The last record is cut off so the payload is exactly `size` bytes, for example 1024 rather
    // than the first line length past it.
    text.resize(size);
    return text;
}

void BM_CompressBytes(benchmark::State& state)
{
    const std::string payload = messages(static_cast<size_t>(state.range(0)));
    // `buf` lives outside the loop, so each iteration reuses it, and afterwards it still holds the
    // last iteration's output.
    ByteVector buf;
    for (auto _ : state) {
        if (!CompressBytes(buf, payload.data(), payload.size()))
            state.SkipWithError("compression failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // The ratio is output over input from the final iteration; for example, 256 compressed bytes
    // of a 1024-byte payload gives 0.25.
    state.counters["ratio"] = static_cast<double>(buf.size()) / static_cast<double>(payload.size());
}

void BM_Compress2Direct(benchmark::State& state)
{
    const std::string payload = messages(static_cast<size_t>(state.range(0)));
    // compressBound is zlib's worst-case output size for this input, so compress2 always has room;
    // the buffer is allocated once.
    std::vector<Bytef> out(compressBound(payload.size()));
    for (auto _ : state) {
        // compress2 overwrites `length` with the bytes it produced, so it must be reset to the
        // full capacity before every call.
        uLongf length = out.size();
        if (compress2(out.data(), &length, reinterpret_cast<const Bytef*>(payload.data()), payload.size(),
                      Z_DEFAULT_COMPRESSION) != Z_OK)
            state.SkipWithError("compression failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Each Arg becomes state.range(0), the payload size in bytes.
BENCHMARK(BM_CompressBytes)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Compress2Direct)->Arg(1024)->Arg(65536);
