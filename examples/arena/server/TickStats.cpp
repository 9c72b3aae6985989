/*
 * Measures the world's ticks: MonotonicUs and ThreadCpuUs read the clock at a tick's start and
 * end, and TickStats::Add keeps each tick's wall and thread-CPU microseconds in two parallel rings
 * of kCapacity entries. Summarise sorts copies of the rings into quantiles, works out the tick
 * rate from the first and last start times, and adds the process CPU time since Reset and the peak
 * resident memory from getrusage. Reset clears everything and takes a new CPU baseline, so
 * cpuSeconds always counts from the last Reset.
 */
#include "examples/arena/server/TickStats.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>

uint64_t MonotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {

// Sums user and system CPU of every thread in the process; ru_maxrss is in kilobytes on Linux,
// which Summarise divides by 1024 to get MB.
uint64_t processCpuUs(long* peakRssKb)
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    if (peakRssKb != nullptr)
        *peakRssKb = usage.ru_maxrss;
    auto us = [](const timeval& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

}  // namespace

uint64_t ThreadCpuUs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void TickStats::Reset(uint64_t nowUs)
{
    m_cpuUs.clear();
    // The baseline that Summarise subtracts; the constructor's Reset(0) takes it too.
    m_cpuAtResetUs = processCpuUs(nullptr);
    m_durationsUs.clear();
    m_next = 0;
    m_ticks = 0;
    m_firstStartUs = nowUs;
    m_lastStartUs = nowUs;
}

void TickStats::Add(uint64_t startUs, uint64_t durationUs, uint64_t cpuUs)
{
    // Clamped to 32 bits to halve the ring's memory; a tick over about 4295 seconds is stored as
    // UINT32_MAX.
    uint32_t value = static_cast<uint32_t>(std::min<uint64_t>(durationUs, UINT32_MAX));
    uint32_t cpu = static_cast<uint32_t>(std::min<uint64_t>(cpuUs, UINT32_MAX));
    if (m_durationsUs.size() < kCapacity) {
        m_durationsUs.push_back(value);
        m_cpuUs.push_back(cpu);
    } else {
        m_durationsUs[m_next] = value;
        m_cpuUs[m_next] = cpu;
        m_next = (m_next + 1) % kCapacity;
    }
    if (m_ticks == 0)
        m_firstStartUs = startUs;
    m_lastStartUs = startUs;
    ++m_ticks;
}

TickStats::Summary TickStats::Summarise() const
{
    long peakRssKb = 0;
    uint64_t cpuUs = processCpuUs(&peakRssKb);
    Summary summary = {0, 0, 0, 0, 0, 0, m_ticks, static_cast<double>(cpuUs - m_cpuAtResetUs) / 1e6,
                       static_cast<double>(peakRssKb) / 1024.0};
    if (m_durationsUs.empty())
        return summary;
    // Takes the vector by value, so the sort never reorders the members; the index is
    // floor(q*(n-1)): with n=100, p50 is element 49 and p99 element 98.
    auto quantiles = [](std::vector<uint32_t> sorted, double* p50, double* p99) {
        std::sort(sorted.begin(), sorted.end());
        auto at = [&sorted](double q) { return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))] / 1000.0; };
        *p50 = at(0.50);
        *p99 = at(0.99);
        return sorted.back() / 1000.0;
    };
    summary.maxMs = quantiles(m_durationsUs, &summary.p50Ms, &summary.p99Ms);
    quantiles(m_cpuUs, &summary.cpuP50Ms, &summary.cpuP99Ms);
    // m_ticks counts every tick since Reset, not just those in the ring: 21 ticks with starts 0
    // and 1,000,000 µs give 20 intervals over one second, 20 Hz.
    if (m_ticks > 1 && m_lastStartUs > m_firstStartUs)
        summary.hz = static_cast<double>(m_ticks - 1) * 1e6 / static_cast<double>(m_lastStartUs - m_firstStartUs);
    return summary;
}
