#pragma once
// Durations of the world's ticks since the last Reset (the newest kCapacity of them): the rate they
// came at, the median and 99th percentile of their wall time and of the world thread's CPU time in
// them (which a busy machine does not stretch), and the process's CPU time since the Reset and its
// peak resident memory. World thread only.

#include <stddef.h>
#include <stdint.h>

#include <vector>

class TickStats {
public:
    static const size_t kCapacity = 20 * 60 * 10;  // ten minutes at 20 Hz

    TickStats() { Reset(0); }

    void Reset(uint64_t nowUs);
    void Add(uint64_t startUs, uint64_t durationUs, uint64_t cpuUs);

    struct Summary {
        double hz;
        double p50Ms;
        double p99Ms;
        double maxMs;
        double cpuP50Ms;
        double cpuP99Ms;
        uint64_t ticks;
        double cpuSeconds;  // every thread of the process, since the Reset
        double peakRssMb;   // since the start
    };
    Summary Summarise() const;

private:
    std::vector<uint32_t> m_durationsUs;  // a ring once full
    std::vector<uint32_t> m_cpuUs;        // the same ring, world thread CPU
    size_t m_next;
    uint64_t m_ticks;
    uint64_t m_firstStartUs;
    uint64_t m_lastStartUs;
    uint64_t m_cpuAtResetUs;
};

// Monotonic microseconds.
uint64_t MonotonicUs();
// CPU microseconds of the calling thread.
uint64_t ThreadCpuUs();
