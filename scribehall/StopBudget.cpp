#include "scribehall/StopBudget.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<uint64_t> g_stopBeganMs(0);  // 0: no stop yet

}  // namespace

uint64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void stopBegin()
{
    uint64_t none = 0;
    // The monotonic clock is far past 0 on a running system; 1 keeps "begun" true even if it were not.
    uint64_t now = monotonicMs();
    g_stopBeganMs.compare_exchange_strong(none, now != 0 ? now : 1);
}

bool stopBegun()
{
    return g_stopBeganMs.load() != 0;
}

uint64_t stopElapsedMs()
{
    uint64_t began = g_stopBeganMs.load();
    if (began == 0)
        return 0;
    uint64_t now = monotonicMs();
    return now > began ? now - began : 0;
}

uint64_t stopLeftMs(uint64_t phaseEndMs)
{
    if (!stopBegun())
        return 0;
    uint64_t elapsed = stopElapsedMs();
    return elapsed < phaseEndMs ? phaseEndMs - elapsed : 0;
}
