#pragma once
// The allocation tracker: it knows every live block of the tagged allocator (address, requested size,
// allocating file, line and function). It aborts on an address allocated twice or released while not a
// live block (never allocated, already released, inside a block, off the heap), keeps the total of live
// bytes, prints per-file totals on request and writes a leak report to standard output and
// "MemoryLeaks.log" at process exit.
//
// Records. A live block's record is its last bytes: BlockRecord (requested size, site id, allocating
// thread's slot) just before the allocator's guard tag. A block that fills its size class exactly
// (_tryAllocateExact) has neither: its site and slot are kept in the live map. Which addresses hold live blocks is kept in the
// live map (MemLiveMap.h), one byte per 16 bytes of address space, so that any address can be checked
// before the block is touched. Sites are interned once (MemSites.h).
//
// Threads. Each thread that allocates owns a slot: its per-site counters of live bytes and blocks, written
// only by that thread, and an inbox. A thread changes the map bytes of the blocks it allocated with plain
// stores. It keeps a few small blocks that it released itself (free in the map) for its next requests of
// their size class, and returns them to the heap when it exits.
// A block released by another thread is claimed in the map with one compare-and-swap (so a second
// release fails right there), counted by the releasing thread, and sent back to its allocating thread in
// batches; that thread returns it to the heap when it next allocates or releases. A release racing the
// allocating thread's own release of the same block is caught when that batch is taken in, before the
// block can reach the heap twice. When a thread exits its slot is left to the next new thread; blocks
// released meanwhile go straight back to the heap. Totals are sums over all slots, so blocks of threads
// that have exited stay counted and reported.
//
// The tracker never allocates through the allocator it watches: slots, batches and sites live on the C
// heap, the map in its own mappings. It is built by the earliest static initialiser and destroyed after
// every other static object.
//
// What a host must guarantee: the exit report runs when static objects are destroyed, after main
// returns or exit() is called. By then every other thread that allocates or releases must have ended,
// its thread-exit hooks included (blocks of other threads travel home in those hooks): join them first.
// CThreadPool::Shutdown does so for the pool's threads.

#include <stddef.h>
#include <stdint.h>

namespace Orvo {

// The tracker's part of a block, in the usable block's last bytes just before the guard tag.
struct BlockRecord {
    uint32_t bytes;  // the requested size (low 32 bits)
    uint32_t site;
    uint32_t owner;  // slot of the allocating thread
};

class MemTracker {
public:
    // The tracker's bytes at the end of a block, guard tag included: a block is at least this long.
    static const size_t kTrailerSize = sizeof(BlockRecord) + sizeof(uint32_t);

    static MemTracker* get();

    MemTracker();
    ~MemTracker();
    MemTracker(const MemTracker&) = delete;
    MemTracker& operator=(const MemTracker&) = delete;

    // The allocator's paths (MemJeAlloc), here because the tracker's record lives in the block:
    // A block for `count` bytes (aligned to `align`, 0 for the heap's own alignment), recorded with its
    // site and tagged. Aborts when the heap cannot serve it or the tracker still holds a block at that
    // address.
    static void* _allocate(size_t count, size_t align, const char* file, size_t ln, const char* func);
    // As _allocate, but returns null when the heap cannot serve the request (nothing is recorded then).
    static void* _tryAllocate(size_t count, size_t align, const char* file, size_t ln, const char* func);
    // As _tryAllocate, for a caller that may fill the block to its last byte: when `count` is the size of
    // one of the heap's classes from 256 bytes up, the block is exactly that class, without trailer or
    // guard tag (its record is kept in the live map); otherwise a tagged block.
    static void* _tryAllocateExact(size_t count, const char* file, size_t ln, const char* func);
    // Releases a live block after testing its tag. Aborts when `ptr` (not null) is not the start of a live
    // block. A block of another thread goes back to that thread, which returns it to the heap.
    static void _release(void* ptr);
    // The bytes of a live block that its caller may use (the usable size less the trailer); aborts like
    // _release when `ptr` is not one.
    static size_t _liveCapacity(void* ptr);
    // The recorded size of `ptr`, or -1 when it is not a live block.
    int _getAllocSize(void* ptr);
    size_t getTotalMemoryAllocated();
    // Per-file totals, largest first, and the allocator statistics, to standard output.
    void dumpMemoryAllocation();
    // The exit report; forgets the blocks it lists. Only once no other thread can allocate or release.
    void reportLeaks();
    // Whether the exit report writes the allocator statistics to standard output as well as to
    // "MemoryLeaks.log" (the default). Command-line tools turn it off, so that a run ends with the
    // report's verdict (or its leak list) on the console. Call it before other threads start.
    void setStatisticsOnConsole(bool on);
};

}  // namespace Orvo

// Host-program entry points for the allocator's diagnostics.
void dumpJeMemoryStats();
void trimMemoryAlloc();
