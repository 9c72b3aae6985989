#pragma once
// The live map of the allocation tracker: one state byte per 16 bytes of address space, telling whether a
// block of the tagged allocator starts there. Internal to Common/Memory.
//
// Every block is at least 16 bytes long, so no two blocks start in the same 16-byte granule; the byte also
// keeps the start's offset inside its granule, so an address inside a block never passes for its start.
// States: kFree (0), live (kLive | offset), claimed (kClaimed | offset: released by a thread other than
// the allocating one and on its way back to that thread, see MemTracker).
//
// The map covers the 48-bit user address space in two levels: a top table of leaf pointers, one per
// 64 MiB of address space, and 4 MiB leaves made on first use. Both are anonymous mappings reserved
// without backing, so only the pages that describe heap addresses ever take memory; they are never
// unmapped. An address outside the covered space, or in a part without a leaf, is simply not live.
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
const uint8_t kLive = 0x10;
const uint8_t kClaimed = 0x20;
const uint8_t kStateMask = 0xf0;

const unsigned kGranuleShift = 4;
const unsigned kLeafShift = 26;
const unsigned kAddressBits = 48;
const size_t kLeafCells = size_t(1) << (kLeafShift - kGranuleShift);
const size_t kTopEntries = size_t(1) << (kAddressBits - kLeafShift);

extern std::atomic<std::atomic<Cell*>*> g_top;

// The byte that a live block starting at `p` would carry.
inline uint8_t liveByte(const void* p)
{
    return static_cast<uint8_t>(kLive | (reinterpret_cast<uintptr_t>(p) & 15));
}
inline uint8_t claimedByte(const void* p)
{
    return static_cast<uint8_t>(kClaimed | (reinterpret_cast<uintptr_t>(p) & 15));
}

// The cell of `p`, or null where the map has none (never allocated there, or not a user address).
inline Cell* find(const void* p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    std::atomic<Cell*>* top = g_top.load(std::memory_order_acquire);
    if ((a >> kAddressBits) != 0 || top == nullptr)
        return nullptr;
    Cell* leaf = top[a >> kLeafShift].load(std::memory_order_acquire);
    if (leaf == nullptr)
        return nullptr;
    return &leaf[(a >> kGranuleShift) & (kLeafCells - 1)];
}

// Makes the leaf of `p`; aborts with a message when `p` lies outside the covered address space.
Cell* make(const void* p);

// The cell of a block that the heap just handed out.
inline Cell* cellFor(const void* p)
{
    Cell* cell = find(p);
    return cell != nullptr ? cell : make(p);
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
        Cell* leaf = g_top.load(std::memory_order_acquire)[index].load(std::memory_order_acquire);
        const uint64_t* words = reinterpret_cast<const uint64_t*>(leaf);
        for (size_t w = 0; w < kLeafCells / 8; ++w) {
            if (words[w] == 0)
                continue;
            for (size_t c = w * 8; c < w * 8 + 8; ++c) {
                uint8_t byte = leaf[c].load(std::memory_order_relaxed);
                if ((byte & kStateMask) != state)
                    continue;
                uintptr_t start = (index << kLeafShift) | (c << kGranuleShift) | (byte & 15);
                visit(reinterpret_cast<void*>(start), leaf[c]);
            }
        }
    }
}

}  // namespace livemap
}  // namespace Orvo
