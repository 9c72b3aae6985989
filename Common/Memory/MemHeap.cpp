#include "Common/Memory/MemHeap.h"

#ifndef ORVO_ALLOC_LIBC

#include <pthread.h>

namespace Orvo {
namespace heap {

// Whole cache lines each, so that no other variable shares their lines.
alignas(64) std::atomic<uint32_t> g_fitOfSize[kFitTableMax / 16];
alignas(64) size_t g_classUsable[kMaxClasses];
uint8_t g_exactOf[kMaxClasses];
uint8_t g_plainOf[kMaxClasses];
static_assert(sizeof(g_fitOfSize) % 64 == 0 && sizeof(g_classUsable) % 64 == 0, "tables of whole lines");

namespace {

pthread_once_t g_fillOnce = PTHREAD_ONCE_INIT;

// jemalloc's size classes are multiples of 16 above 8 bytes, so every request in one 16-byte step of the
// table gets the same block size as the step's largest request. The class tables are complete before the
// first step is published: whoever finds a step filled may use them.
void fill()
{
    static uint32_t steps[kFitTableMax / 16];
    unsigned classes = 0;
    size_t last = 0;
    for (size_t step = 0; step < kFitTableMax / 16; ++step) {
        size_t usable = nallocx((step + 1) * 16, 0);
        if (usable != last) {
            last = usable;
            // Classes that do not fit the table's fields stay without a number (0): found by lookup.
            if (classes + 1 < kFirstExactClass && usable <= 0xffff)
                g_classUsable[++classes] = usable;
        }
        unsigned sizeClass = g_classUsable[classes] == usable ? classes : 0;
        steps[step] = static_cast<uint32_t>(sizeClass << 16 | usable);
    }
    unsigned exact = kFirstExactClass;
    for (unsigned plain = 1; plain <= classes && exact < kLargeExactClass; ++plain) {
        if (g_classUsable[plain] < kExactMin)
            continue;
        g_classUsable[exact] = g_classUsable[plain];
        g_plainOf[exact] = static_cast<uint8_t>(plain);
        g_exactOf[plain] = static_cast<uint8_t>(exact++);
    }
    for (size_t step = 0; step < kFitTableMax / 16; ++step)
        g_fitOfSize[step].store(steps[step], std::memory_order_release);
}

}  // namespace

uint32_t fillFitTable(size_t size)
{
    pthread_once(&g_fillOnce, fill);
    return g_fitOfSize[(size - 1) >> 4].load(std::memory_order_acquire);
}

}  // namespace heap
}  // namespace Orvo

#endif
