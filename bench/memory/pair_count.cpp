// Instructions per allocate-and-release pair, for callgrind: the same loop as bench_memory's alloc/free
// benchmark (1024 live blocks of 16 to 256 bytes), on one thread, `pairs` times.
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null bench_memory_pairs tagged 200000
// Run with two pair counts and divide the difference of the totals by the difference of the counts, so
// that start-up drops out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef ORVO_ALLOC_LIBC
#include <jemalloc/jemalloc.h>
#endif

#include "Common/Memory/MemJeAlloc.h"

namespace {

inline size_t sizeFor(unsigned i) { return 16 + (i * 37u) % 241u; }

template <typename Alloc, typename Free>
void run(unsigned long pairs, Alloc alloc, Free release)
{
    const int kLive = 1024;
    static void* live[kLive];
    for (int i = 0; i < kLive; ++i)
        live[i] = alloc(sizeFor(i));
    for (unsigned long i = 0; i < pairs; ++i) {
        unsigned slot = i % kLive;
        release(live[slot]);
        live[slot] = alloc(sizeFor(static_cast<unsigned>(i)));
        __asm__ volatile("" : : "r"(live[slot]) : "memory");
    }
    for (int k = 0; k < kLive; ++k)
        release(live[k]);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s raw|malloc|tagged PAIRS\n", argv[0]);
        return 2;
    }
    unsigned long pairs = strtoul(argv[2], nullptr, 10);
    if (strcmp(argv[1], "tagged") == 0)
        run(pairs, [](size_t n) { return OALLOC(n); }, [](void* p) { OFREE(p); });
    else if (strcmp(argv[1], "malloc") == 0)
        run(pairs, [](size_t n) { return malloc(n); }, [](void* p) { free(p); });
#ifndef ORVO_ALLOC_LIBC
    else if (strcmp(argv[1], "raw") == 0)
        run(pairs, [](size_t n) { return mallocx(n, 0); }, [](void* p) { dallocx(p, 0); });
#endif
    else
        return 2;
    return 0;
}
