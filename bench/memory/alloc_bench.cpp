// Tagged allocator against the bare heap under it. Each iteration of the alloc/free benchmarks releases
// one of 1024 live blocks and allocates a new one of 16 to 256 bytes in its place, at 1, 2 and 8 threads;
// the producer/consumer benchmarks allocate on one thread and release on another, handing the blocks
// through a ring. The ratio tagged/raw is the cost of the tag and the tracker.
//
// Raw is mallocx/dallocx (the baseline named for this allocator); RawMalloc is malloc/free, jemalloc's
// own fastest entry, for reference. Under ORVO_ALLOC_LIBC both are the C library's malloc/free.
//
// Run alternating repetitions and compare the medians of each pair:
//   bench_memory --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>

#ifndef ORVO_ALLOC_LIBC
#include <jemalloc/jemalloc.h>
#endif

#include "Common/Memory/MemJeAlloc.h"

namespace {

const int kLive = 1024;

inline size_t sizeFor(unsigned i) { return 16 + (i * 37u) % 241u; }

struct Raw {
#ifdef ORVO_ALLOC_LIBC
    static void* alloc(size_t n) { return ::malloc(n); }
    static void free(void* p) { ::free(p); }
#else
    static void* alloc(size_t n) { return mallocx(n, 0); }
    static void free(void* p) { dallocx(p, 0); }
#endif
};

struct RawMalloc {
    static void* alloc(size_t n) { return ::malloc(n); }
    static void free(void* p) { ::free(p); }
};

// No allocator at all: what the hand-over itself costs.
struct HandOverOnly {
    static void* alloc(size_t n) { return reinterpret_cast<void*>(n); }
    static void free(void* p) { benchmark::DoNotOptimize(p); }
};

struct Tagged {
    static void* alloc(size_t n) { return Orvo::JeAllocImpl::allocBytes(n, __FILE__, __LINE__, __FUNCTION__); }
    static void free(void* p) { Orvo::JeAllocImpl::deallocBytes(p); }
};

template <class Allocator>
void BM_AllocFree(benchmark::State& state)
{
    void* live[kLive];
    for (int i = 0; i < kLive; ++i)
        live[i] = Allocator::alloc(sizeFor(i));
    unsigned i = 0;
    for (auto _ : state) {
        unsigned slot = i % kLive;
        Allocator::free(live[slot]);
        live[slot] = Allocator::alloc(sizeFor(i));
        benchmark::DoNotOptimize(live[slot]);
        ++i;
    }
    for (int k = 0; k < kLive; ++k)
        Allocator::free(live[k]);
    state.SetItemsProcessed(state.iterations());
}

// Single-producer single-consumer ring of chunks between the two threads of a producer/consumer run: the
// blocks travel 64 at a time, so that the hand-over costs little beside the allocator. Both threads run
// the same number of iterations, so the ring is empty again after every run.
struct Chunk {
    unsigned count;
    void* blocks[64];
};

struct Ring {
    static const unsigned kSize = 64;
    Chunk chunks[kSize];
    alignas(64) std::atomic<unsigned> head{0};
    alignas(64) std::atomic<unsigned> tail{0};

    Chunk& nextFree()
    {
        unsigned t = tail.load(std::memory_order_relaxed);
        while (t - head.load(std::memory_order_acquire) == kSize) {
        }
        return chunks[t % kSize];
    }
    void publish() { tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    Chunk& nextFull()
    {
        unsigned h = head.load(std::memory_order_relaxed);
        while (tail.load(std::memory_order_acquire) == h) {
        }
        return chunks[h % kSize];
    }
    void consume() { head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};
Ring g_ring;

template <class Allocator>
void BM_ProducerConsumer(benchmark::State& state)
{
    Ring& ring = g_ring;
    unsigned i = 0;
    if (state.thread_index() == 0) {
        Chunk* chunk = &ring.nextFree();
        chunk->count = 0;
        // The last chunk goes out inside the loop: its end waits for the consumer's.
        for (auto _ : state) {
            chunk->blocks[chunk->count++] = Allocator::alloc(sizeFor(i++));
            if (i == state.max_iterations) {
                ring.publish();
            } else if (chunk->count == 64) {
                ring.publish();
                chunk = &ring.nextFree();
                chunk->count = 0;
            }
        }
    } else {
        Chunk* chunk = nullptr;
        unsigned taken = 0;
        for (auto _ : state) {
            if (chunk == nullptr) {
                chunk = &ring.nextFull();
                taken = 0;
            }
            Allocator::free(chunk->blocks[taken++]);
            if (taken == chunk->count) {
                ring.consume();
                chunk = nullptr;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_TEMPLATE(BM_AllocFree, Raw)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AllocFree, RawMalloc)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AllocFree, Tagged)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ProducerConsumer, HandOverOnly)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ProducerConsumer, Raw)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ProducerConsumer, Tagged)->Threads(2)->UseRealTime();
