#pragma once
// The live map of the allocation tracker: one state byte per 16 bytes of address space, telling whether a
// block of the tagged allocator starts there. Internal to Common/Memory.
//
// Every block is at least 16 bytes long, so no two blocks start in the same 16-byte granule. A cell is
// kFree (0), live (kLive) or claimed (kClaimed: released by a thread other than the allocating one and on
// its way back to that thread, see MemTracker), and its low six bits say more about the block: on jemalloc,
// whose blocks all start on 16 bytes, the block's size class (MemHeap.h); on the C library heap, the
// start's offset inside its granule. Either way an address inside a block never passes for its start.
//
// The map covers the 48-bit user address space in two levels: a top table of leaf pointers, one per
// 64 MiB of address space, and 4 MiB leaves made on first use. The top table is zero-initialised static
// storage and the leaves are anonymous mappings reserved without backing, so only the pages that describe
// heap addresses ever take memory (a lookup is then two dependent loads); leaves are never unmapped. An address outside the covered space, or in a part without a leaf, is simply not live.
//
// Threads: lookups are lock-free; leaves are created with a compare-and-swap. The bytes are atomics: the
// tracker decides which thread may change them and how (MemTracker.cpp).

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace Orvo {
namespace livemap {

typedef std::atomic<uint8_t> Cell;

const uint8_t kFree = 0;
const uint8_t kLive = 0x40;
const uint8_t kClaimed = 0x80;
const uint8_t kStateMask = 0xc0;
const uint8_t kDetailMask = 0x3f;

const unsigned kGranuleShift = 4;
const unsigned kLeafShift = 26;
const unsigned kAddressBits = 48;
const size_t kLeafCells = size_t(1) << (kLeafShift - kGranuleShift);
const size_t kTopEntries = size_t(1) << (kAddressBits - kLeafShift);

extern std::atomic<Cell*> g_top[kTopEntries];

inline uintptr_t granuleOffset(const void* p)
{
    return reinterpret_cast<uintptr_t>(p) & 15;
}

#ifdef ORVO_ALLOC_LIBC
// Address bits that no block start has: above the covered space.
const uintptr_t kNoStartBits = ~((uintptr_t(1) << kAddressBits) - 1);
// The cell of a live block starting at `p`.
inline uint8_t liveByte(const void* p, unsigned) { return static_cast<uint8_t>(kLive | granuleOffset(p)); }
// Whether `byte`, the cell of `p`, says that a block in state `state` starts exactly at `p`.
inline bool startsAt(uint8_t byte, uint8_t state, const void* p) { return byte == (state | granuleOffset(p)); }
inline unsigned sizeClass(uint8_t) { return 0; }
// The size class of the live block starting at `p` whose cell holds `byte`; -1 when none starts there.
inline int liveClass(uint8_t byte, const void* p) { return startsAt(byte, kLive, p) ? 0 : -1; }
inline uintptr_t startOffset(uint8_t byte) { return byte & 15; }
#else
// Address bits that no block start has: above the covered space, and inside a granule (jemalloc's blocks
// all start on 16 bytes), so that one test sends every other address away before the map is read.
const uintptr_t kNoStartBits = ~((uintptr_t(1) << kAddressBits) - 1) | 15;
inline uint8_t liveByte(const void*, unsigned sizeClass) { return static_cast<uint8_t>(kLive | sizeClass); }
// As above; `p` starts a granule, as findStart made sure.
inline bool startsAt(uint8_t byte, uint8_t state, const void*) { return (byte & kStateMask) == state; }
inline unsigned sizeClass(uint8_t byte) { return byte & kDetailMask; }
inline int liveClass(uint8_t byte, const void*)
{
    unsigned sizeClass = unsigned(byte) - kLive;  // free cells wrap around, claimed ones land above
    return sizeClass <= kDetailMask ? static_cast<int>(sizeClass) : -1;
}
inline uintptr_t startOffset(uint8_t) { return 0; }
#endif

inline uint8_t claimedByte(uint8_t live) { return static_cast<uint8_t>((live & kDetailMask) | kClaimed); }

// A block that carries no record of its own (an exact-class block, MemHeap.h) keeps it in the cells of its
// next seven granules, six bits in each: their state bits stay clear, so none of them passes for a block
// start, and no other block can start there while the block lives. Such blocks are at least 256 bytes
// long. The owner of the block writes them before its start cell and clears them with it.
const unsigned kRecordCells = 7;
const unsigned kRecordBits = 6 * kRecordCells;

// Whether the record cells of a block starting at `p` lie in the leaf of its start (a block near the end
// of a leaf's 64 MiB cannot keep its record there).
inline bool recordFits(const void* p)
{
    return ((reinterpret_cast<uintptr_t>(p) >> kGranuleShift) & (kLeafCells - 1)) < kLeafCells - kRecordCells;
}

inline void storeRecord(Cell* start, uint64_t record)
{
    for (unsigned i = 0; i < kRecordCells; ++i)
        start[1 + i].store(static_cast<uint8_t>((record >> (6 * i)) & kDetailMask), std::memory_order_relaxed);
}

inline uint64_t loadRecord(const Cell* start)
{
    uint64_t record = 0;
    for (unsigned i = 0; i < kRecordCells; ++i)
        record |= uint64_t(start[1 + i].load(std::memory_order_relaxed) & kDetailMask) << (6 * i);
    return record;
}

inline void clearRecord(Cell* start)
{
    for (unsigned i = 0; i < kRecordCells; ++i)
        start[1 + i].store(kFree, std::memory_order_relaxed);
}

// The cell of `p`, or null where no block can start at `p` (off the covered space, or off the granule on
// jemalloc) or the map has no leaf there (never allocated there).
inline Cell* findStart(const void* p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if ((a & kNoStartBits) != 0)
        return nullptr;
    Cell* leaf = g_top[a >> kLeafShift].load(std::memory_order_acquire);
    if (leaf == nullptr)
        return nullptr;
    return &leaf[(a >> kGranuleShift) & (kLeafCells - 1)];
}

// Makes the leaf of `p`; null when the address space has no room for it; aborts with a message when `p`
// cannot start a block (outside the covered address space, or off the granule on jemalloc).
Cell* make(const void* p);

// The cell of a block that the heap just handed out; null as make.
inline Cell* cellFor(const void* p)
{
    Cell* cell = findStart(p);
    return __builtin_expect(cell != nullptr, 1) ? cell : make(p);
}

// Calls visit(start, cell) for every cell in state `state`, leaf by leaf in the order of their creation.
// Only for a quiet process (no thread changing the map), such as the exit report.
template <typename Visit>
void forEach(uint8_t state, Visit visit);

// Leaves made so far, in order of creation: their top index.
size_t leafCount();
uintptr_t leafIndex(size_t i);

template <typename Visit>
void forEach(uint8_t state, Visit visit)
{
    for (size_t i = 0, n = leafCount(); i < n; ++i) {
        uintptr_t index = leafIndex(i);
        Cell* leaf = g_top[index].load(std::memory_order_acquire);
        // Eight cells at a time skip empty stretches; read atomically, as every cell is.
        uint64_t* words = reinterpret_cast<uint64_t*>(leaf);
        for (size_t w = 0; w < kLeafCells / 8; ++w) {
            if (__atomic_load_n(&words[w], __ATOMIC_RELAXED) == 0)
                continue;
            for (size_t c = w * 8; c < w * 8 + 8; ++c) {
                uint8_t byte = leaf[c].load(std::memory_order_relaxed);
                if ((byte & kStateMask) != state)
                    continue;
                uintptr_t start = (index << kLeafShift) | (c << kGranuleShift) | startOffset(byte);
                visit(reinterpret_cast<void*>(start), leaf[c]);
            }
        }
    }
}

}  // namespace livemap
}  // namespace Orvo
