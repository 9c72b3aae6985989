#include "Common/Memory/MemLiveMap.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

namespace Orvo {
namespace livemap {

std::atomic<Cell*> g_top[kTopEntries];

namespace {

pthread_mutex_t g_leafLock = PTHREAD_MUTEX_INITIALIZER;
// Top indices of the leaves in order of creation; written under g_leafLock, published by g_leafCount.
uintptr_t* g_leafIndices = nullptr;
std::atomic<size_t> g_leafCount(0);

[[noreturn]] void mapFailure(const char* what, const void* p)
{
    fprintf(stderr, "Orvo Memory: allocation tracker: %s (%p)\n", what, p);
    abort();
}

// Null when the address space has no room left (a host under a limit of its address space).
void* reserve(size_t bytes)
{
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return area == MAP_FAILED ? nullptr : area;
}

}  // namespace

Cell* make(const void* p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if ((a >> kAddressBits) != 0)
        mapFailure("heap address outside the 48-bit address space", p);
    if ((a & kNoStartBits) != 0)
        mapFailure("a heap block that does not start on 16 bytes", p);
    pthread_mutex_lock(&g_leafLock);
    if (g_leafIndices == nullptr) {
        // The first block of the process: without room for the table nothing can be tracked.
        g_leafIndices = static_cast<uintptr_t*>(reserve(kTopEntries * sizeof(uintptr_t)));
        if (g_leafIndices == nullptr)
            mapFailure("cannot reserve its live map", p);
    }
    uintptr_t index = a >> kLeafShift;
    Cell* leaf = g_top[index].load(std::memory_order_relaxed);
    if (leaf == nullptr) {
        leaf = static_cast<Cell*>(reserve(kLeafCells));
        if (leaf == nullptr) {
            pthread_mutex_unlock(&g_leafLock);
            return nullptr;
        }
        size_t n = g_leafCount.load(std::memory_order_relaxed);
        g_leafIndices[n] = index;
        g_top[index].store(leaf, std::memory_order_release);
        g_leafCount.store(n + 1, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_leafLock);
    return &leaf[(a >> kGranuleShift) & (kLeafCells - 1)];
}

size_t leafCount()
{
    return g_leafCount.load(std::memory_order_acquire);
}

uintptr_t leafIndex(size_t i)
{
    return g_leafIndices[i];
}

}  // namespace livemap
}  // namespace Orvo
