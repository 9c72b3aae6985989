#pragma once
// What the relay reports about itself: written by the writer thread, read by any thread (metrics).

#include <stdint.h>

#include <atomic>

struct RelayCounters {
    std::atomic<uint64_t> sent{0};            // datagrams handed to the upstream connection
    std::atomic<uint64_t> acknowledged{0};    // of those, delivered (acknowledged, and confirmed written
                                              // when the upstream center confirms)
    std::atomic<uint64_t> sentAgain{0};       // acknowledged but not confirmed written when the connection
                                              // broke: sent again, so the upstream center may hold them twice
    std::atomic<uint64_t> dropped{0};         // datagrams given up (bounds exceeded)
    std::atomic<uint64_t> backlogMemory{0};   // datagrams waiting in memory
    std::atomic<uint64_t> backlogSpool{0};    // datagrams waiting in the spool on disk
    std::atomic<uint64_t> spoolBytes{0};      // bytes the spool holds on disk
};
