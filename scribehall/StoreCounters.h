#pragma once
// What the log store reports about itself: written by the receive loop (received, queued and the drops
// it decides) and by the writer thread (the rest), read by any thread (metrics).
//
// The receive loop counts every datagram and the writer every line, so each thread's counters sit on
// cache lines of their own: were they neighbours, every count of one thread would take the line away
// from the other. A counter with one writing thread is counted with Count, a plain load and store (no
// locked instruction); a counter that both threads write (the drops) with Add.

#include <stdint.h>

#include <atomic>

#include "scribehall/Datagram.h"

struct StoreCounters {
    static const int kTypes = 10;  // type digits
    static const size_t kCacheLine = 64;

    // The receive loop's.
    alignas(kCacheLine) std::atomic<uint64_t> datagramsReceived{0};  // packets taken from ENet
    std::atomic<uint64_t> datagramsQueued{0};     // of those, handed to the writer
    std::atomic<uint64_t> connectionsRefused{0};  // attempts that found every peer in use

    // The writer thread's.
    alignas(kCacheLine) std::atomic<uint64_t> datagramsHandled{0};  // taken from the queue by the writer
    // Why a line accepted for a file did not reach it.
    enum LostReason { kLostNoSpace, kLostWriteFailed, kLostOpenFailed, kLostReasonCount };

    std::atomic<uint64_t> linesWritten[kTypes] = {};    // by type digit, once their bytes reached the file
    std::atomic<uint64_t> linesLost[kLostReasonCount] = {};  // by reason
    std::atomic<uint64_t> bytesWritten{0};              // bytes of the lines written (with their newlines)
    std::atomic<uint64_t> fileWriteErrors{0};           // failed opens (line lost), writes, flushes, closes
    std::atomic<uint64_t> openFiles{0};

    // Both threads'.
    alignas(kCacheLine) std::atomic<uint64_t> dropped[kDropReasonCount] = {};  // by reason

    // For a counter that only the calling thread writes.
    static void Count(std::atomic<uint64_t>& counter, uint64_t n = 1)
    {
        counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    // For a counter that several threads write.
    static void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
};
