// What every thread of a game server does to the allocator, tagged against raw jemalloc.
//
// Ring: each thread keeps 1,024 live blocks and per step replaces one with a block of a pseudo-random
// size (an LCG, 16 to 256 bytes). The raw baseline is malloc with sdallocx (release with its size, the
// fastest jemalloc path); tagged is allocBytes/deallocBytes. 1, 2, 4 and 8 threads run at once; all of
// them run the same allocator in the same burst of 200,000 pairs, raw and tagged bursts alternate, and
// every thread times its own bursts with its CPU clock. Ratio: tagged/raw of each thread's neighbouring
// bursts, median over threads and rounds. The same runs once more with every new block filled (memset)
// as its user would fill it: the tag test at release then finds the block's end in the cache, where in
// the bare ring it is the one cache miss that raw jemalloc, which never touches a block, does not have.
//
// Producer/consumer: one thread allocates (same sizes), another releases, the blocks handed over 64 at a
// time through a ring; bursts alternate the same way. Each thread counts time-stamp cycles only while it
// allocates or releases a chunk, not while it waits for the other, so that the figure is the allocator's
// work on both sides (cycles per pair), whatever the scheduler does to the two threads.
//
//   bench_memory_threads [rounds]                  the table above (default 15 rounds)
//   bench_memory_threads ring tagged|raw THREADS PAIRS   only that loop, for callgrind or perf: run it
//                                                  with two pair counts and divide the difference
//   bench_memory_threads handover tagged|raw BURSTS      only the producer/consumer pair, for perf
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#ifndef ORVO_ALLOC_LIBC
#include <jemalloc/jemalloc.h>
#endif

#include "Common/Memory/MemJeAlloc.h"

namespace {

const unsigned kLive = 1024;
const unsigned long kBurst = 200000;

struct Lcg {
    uint32_t state;
    size_t next()
    {
        state = state * 1664525u + 1013904223u;
        return 16 + (state >> 8) % 241u;
    }
};

struct Raw {
    static void* alloc(size_t n) { return malloc(n); }
#ifdef ORVO_ALLOC_LIBC
    static void release(void* p, size_t) { free(p); }
#else
    static void release(void* p, size_t n) { sdallocx(p, n, 0); }
#endif
};

struct Tagged {
    static void* alloc(size_t n) { return Orvo::JeAllocImpl::allocBytes(n, __FILE__, __LINE__, __FUNCTION__); }
    static void release(void* p, size_t) { Orvo::JeAllocImpl::deallocBytes(p); }
};

// One thread's ring of live blocks with their sizes; `fill` writes every new block.
template <class Allocator, bool fill>
struct Ring {
    void* blocks[kLive];
    size_t sizes[kLive];
    unsigned at = 0;
    Lcg lcg;

    explicit Ring(uint32_t seed) : lcg{seed}
    {
        for (unsigned i = 0; i < kLive; ++i) {
            sizes[i] = lcg.next();
            blocks[i] = Allocator::alloc(sizes[i]);
        }
    }
    ~Ring()
    {
        for (unsigned i = 0; i < kLive; ++i)
            Allocator::release(blocks[i], sizes[i]);
    }
    void run(unsigned long pairs)
    {
        for (unsigned long i = 0; i < pairs; ++i) {
            Allocator::release(blocks[at], sizes[at]);
            sizes[at] = lcg.next();
            blocks[at] = Allocator::alloc(sizes[at]);
            if (fill)
                memset(blocks[at], static_cast<int>(i), sizes[at]);
            __asm__ volatile("" : : "r"(blocks[at]) : "memory");
            at = (at + 1) % kLive;
        }
    }
};

double threadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct RingResult {
    double rawNs, taggedNs, ratio;
};

template <bool fill>
RingResult ringRun(unsigned threads, unsigned rounds)
{
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::vector<double> raw(threads * rounds), tagged(threads * rounds);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            Ring<Raw, fill> rawRing(0x1234u + t);
            Ring<Tagged, fill> taggedRing(0x1234u + t);
            rawRing.run(kBurst);  // warm both
            taggedRing.run(kBurst);
            for (unsigned r = 0; r < rounds; ++r) {
                // Alternate which goes first so that neither always follows the other.
                for (int k = 0; k < 2; ++k) {
                    bool doRaw = (k == 0) == (r % 2 == 0);
                    pthread_barrier_wait(&barrier);
                    double start = threadSeconds();
                    if (doRaw)
                        rawRing.run(kBurst);
                    else
                        taggedRing.run(kBurst);
                    double ns = (threadSeconds() - start) * 1e9 / kBurst;
                    (doRaw ? raw : tagged)[t * rounds + r] = ns;
                }
            }
            pthread_barrier_wait(&barrier);
        });
    for (auto& th : pool)
        th.join();
    pthread_barrier_destroy(&barrier);
    std::vector<double> ratios;
    for (size_t i = 0; i < raw.size(); ++i)
        ratios.push_back(tagged[i] / raw[i]);
    return RingResult{median(raw), median(tagged), median(ratios)};
}

// Producer/consumer hand-over: chunks of 64 blocks (with their sizes) through a single-producer,
// single-consumer ring.
struct Chunk {
    unsigned count;
    void* blocks[64];
    size_t sizes[64];
};

struct HandOver {
    static const unsigned kSize = 64;
    Chunk chunks[kSize];
    alignas(64) std::atomic<unsigned> head{0};
    alignas(64) std::atomic<unsigned> tail{0};
};

template <class Allocator>
double producerConsumer(HandOver& ring, Lcg& lcg)
{
    const unsigned chunks = kBurst / 64;
    uint64_t consumerCycles = 0;
    std::thread consumer([&] {
        for (unsigned c = 0; c < chunks; ++c) {
            unsigned h = ring.head.load(std::memory_order_relaxed);
            while (ring.tail.load(std::memory_order_acquire) == h) {
            }
            Chunk& chunk = ring.chunks[h % HandOver::kSize];
            uint64_t start = __rdtsc();
            for (unsigned i = 0; i < chunk.count; ++i)
                Allocator::release(chunk.blocks[i], chunk.sizes[i]);
            consumerCycles += __rdtsc() - start;
            ring.head.store(h + 1, std::memory_order_release);
        }
    });
    uint64_t producerCycles = 0;
    for (unsigned c = 0; c < chunks; ++c) {
        unsigned t = ring.tail.load(std::memory_order_relaxed);
        while (t - ring.head.load(std::memory_order_acquire) == HandOver::kSize) {
        }
        Chunk& chunk = ring.chunks[t % HandOver::kSize];
        chunk.count = 64;
        uint64_t start = __rdtsc();
        for (unsigned i = 0; i < 64; ++i) {
            chunk.sizes[i] = lcg.next();
            chunk.blocks[i] = Allocator::alloc(chunk.sizes[i]);
        }
        producerCycles += __rdtsc() - start;
        ring.tail.store(t + 1, std::memory_order_release);
    }
    consumer.join();
    return static_cast<double>(producerCycles + consumerCycles) / (chunks * 64);
}

RingResult producerConsumerRun(unsigned rounds)
{
    static HandOver ring;
    Lcg lcg{0x5678u};
    producerConsumer<Raw>(ring, lcg);
    producerConsumer<Tagged>(ring, lcg);
    std::vector<double> raw, tagged, ratios;
    for (unsigned r = 0; r < rounds; ++r) {
        double a, b;
        if (r % 2 == 0) {
            a = producerConsumer<Raw>(ring, lcg);
            b = producerConsumer<Tagged>(ring, lcg);
        } else {
            b = producerConsumer<Tagged>(ring, lcg);
            a = producerConsumer<Raw>(ring, lcg);
        }
        raw.push_back(a);
        tagged.push_back(b);
        ratios.push_back(b / a);
    }
    return RingResult{median(raw), median(tagged), median(ratios)};
}

// Only one kind of loop, THREADS threads at once, PAIRS pairs each.
template <class Allocator>
void ringOnly(unsigned threads, unsigned long pairs)
{
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            Ring<Allocator, false> ring(0x1234u + t);
            ring.run(pairs);
        });
    for (auto& th : pool)
        th.join();
}

// Runs `run` with the allocator named on the command line ("tagged" or "raw"); 2 for any other name.
template <typename Run>
int withAllocator(const char* name, Run run)
{
    if (strcmp(name, "tagged") == 0)
        run(Tagged());
    else if (strcmp(name, "raw") == 0)
        run(Raw());
    else
        return 2;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "handover") == 0) {
        return withAllocator(argv[2], [&](auto allocator) {
            static HandOver ring;
            Lcg lcg{0x5678u};
            for (int burst = atoi(argv[3]); burst > 0; --burst)
                producerConsumer<decltype(allocator)>(ring, lcg);
        });
    }
    if (argc == 5 && strcmp(argv[1], "ring") == 0) {
        unsigned threads = static_cast<unsigned>(atoi(argv[3]));
        unsigned long pairs = strtoul(argv[4], nullptr, 10);
        return withAllocator(argv[2], [&](auto allocator) { ringOnly<decltype(allocator)>(threads, pairs); });
    }
    unsigned rounds = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 15;
    if (rounds == 0)
        rounds = 15;
    printf("%-22s %10s %10s %8s\n", "pairs (ns/pair)", "raw", "tagged", "ratio");
    for (bool fill : {false, true})
        for (unsigned threads : {1u, 2u, 4u, 8u}) {
            RingResult r = fill ? ringRun<true>(threads, rounds) : ringRun<false>(threads, rounds);
            printf("%s, %u thread%s %10.2f %10.2f %7.2fx\n", fill ? "ring filled" : "ring       ", threads,
                   threads > 1 ? "s" : " ", r.rawNs, r.taggedNs, r.ratio);
            fflush(stdout);
        }
    RingResult pc = producerConsumerRun(rounds);
    printf("%-22s %10.2f %10.2f %7.2fx   (time-stamp cycles per pair, both threads)\n", "producer/consumer",
           pc.rawNs, pc.taggedNs, pc.ratio);
    return 0;
}
