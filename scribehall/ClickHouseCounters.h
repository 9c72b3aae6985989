#pragma once
// What the ClickHouse sink reports about itself: written by the writer thread (Add) and the sink's
// thread, read by any thread (metrics).

#include <stdint.h>

#include <atomic>

struct ClickHouseCounters {
    std::atomic<uint64_t> rowsInserted{0};   // rows ClickHouse accepted
    std::atomic<uint64_t> batchesFailed{0};  // inserts that failed (their rows were kept)
    std::atomic<uint64_t> rowsWaiting{0};    // rows in the spool not yet accepted
    std::atomic<uint64_t> rowsDropped{0};    // rows the full spool could not take
};
