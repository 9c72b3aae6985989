// Tagged allocator against raw jemalloc: each iteration releases one of 1024 live blocks and allocates a
// new one of 16 to 256 bytes in its place, so the ratio is the cost of the tag and the tracker.
#include <benchmark/benchmark.h>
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

}  // namespace

BENCHMARK_TEMPLATE(BM_AllocFree, Raw)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AllocFree, Tagged)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
