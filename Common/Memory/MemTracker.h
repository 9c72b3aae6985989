#pragma once
// The allocation tracker: one record per live block of the tagged allocator (address, requested size,
// allocating file, line and function). It aborts on an address allocated twice or released without
// being allocated, keeps the total of live bytes, prints per-file totals on request and writes a leak
// report to standard output and "MemoryLeaks.log" at process exit.
//
// It never allocates through the allocator it watches: records, tables and locks live on the C heap.
// The records are spread over shards chosen by the address hash, each with its own lock and its own
// chained hash table, so that threads allocating at the same time rarely meet. The tracker is built by
// the earliest static initialiser and destroyed after every other static object.

#include <stddef.h>
#include <stdint.h>

class Mutex;

namespace Orvo {

// 32-bit integer hash of the low half of an address.
inline uint32_t inthash_u32(uint32_t k)
{
    k -= k << 6;
    k ^= k >> 17;
    k -= k << 9;
    k ^= k << 4;
    k -= k << 3;
    k ^= k << 10;
    k ^= k >> 15;
    return k;
}

// One live block; the table's chain link is embedded.
struct AllocHashNode {
    struct Link {
        AllocHashNode* next;
        uint32_t hash;
    } node;
    void* key;
    uint32_t bytes;
    const char* filename;
    const char* function;
    uint32_t line;
};

// Chained hash table keyed by address: 16 buckets at start, doubled when the records reach half the
// bucket count, halved when they fall to an eighth (never below 16). New records go to the end of their
// chain; iteration visits buckets in index order and each chain from its start.
class AllocHashTable {
public:
    AllocHashTable();
    ~AllocHashTable();

    AllocHashNode* find(void* key, uint32_t hash) const;
    void insert(AllocHashNode* record);
    // Unlinks and returns the record of `key`, or null.
    AllocHashNode* remove(void* key, uint32_t hash);
    size_t count() const { return m_count; }

    template <typename Visit>
    void forEach(Visit visit) const
    {
        for (uint32_t b = 0; b < m_bucketCount; ++b)
            for (AllocHashNode* n = m_buckets[b]; n != nullptr; n = n->node.next)
                visit(n);
    }
    // Frees every record.
    void clear();

private:
    void resize(uint32_t bucketCount);

    AllocHashNode** m_buckets;
    uint32_t m_bucketCount;
    size_t m_count;
};

class MemTracker {
public:
    static MemTracker* get();

    MemTracker();
    ~MemTracker();
    MemTracker(const MemTracker&) = delete;
    MemTracker& operator=(const MemTracker&) = delete;

    void _recordAlloc(void* ptr, size_t sz, const char* file, size_t ln, const char* func);
    void _recordFree(void* ptr);
    // The recorded size of `ptr`, or -1 when no record holds it.
    int _getAllocSize(void* ptr);
    size_t getTotalMemoryAllocated();
    // Per-file totals, largest first, and the allocator statistics, to standard output.
    void dumpMemoryAllocation();
    // The exit report; frees the remaining records.
    void reportLeaks();

private:
    static const unsigned kShardBits = 6;
    static const unsigned kShardCount = 1u << kShardBits;

    struct alignas(64) Shard {
        Mutex* mMutex;          // guards the two members below
        void* mMutexPlacement;  // the C-heap block holding mMutex
        size_t mTotalAllocations;
        AllocHashTable mAllocations;
    };

    // The high bits of the hash pick the shard; the low bits pick the bucket inside it.
    Shard& shardOf(uint32_t hash) { return mShards[hash >> (32 - kShardBits)]; }

    Shard mShards[kShardCount];
};

}  // namespace Orvo

// Host-program entry points for the allocator's diagnostics.
void dumpJeMemoryStats();
void trimMemoryAlloc();
