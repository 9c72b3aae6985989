#pragma once
// The allocation tracker: one record per live block of the tagged allocator (address, requested size,
// allocating file, line and function). It aborts on an address allocated twice or released without
// being allocated, keeps the total of live bytes, prints per-file totals on request and writes a leak
// report to standard output and "MemoryLeaks.log" at process exit.
//
// It never allocates through the allocator it watches: records, tables and locks live on the C heap.
// The records are spread over shards, each with its own lock and its own chained hash table. A thread
// records its allocations in its own shard, whose number the allocator keeps in the block's trailer and
// hands back at release, so threads allocating at the same time rarely meet and a shard's lines stay in
// one thread's cache. The tracker is built by the earliest static initialiser and destroyed after every
// other static object.

#include <stddef.h>
#include <stdint.h>

#include "Common/Threading/Mutex.h"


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
    // Links `record` at the end of its chain, in the same walk that looks for a record of its address:
    // returns that record, leaving the table unchanged, or null once `record` is in.
    AllocHashNode* insertUnique(AllocHashNode* record);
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
    // Shard numbers are below kShardCount; kNoShard says "unknown".
    static const unsigned kShardCount = 64;
    static const unsigned kNoShard = 0xffff;

    static MemTracker* get();

    MemTracker();
    ~MemTracker();
    MemTracker(const MemTracker&) = delete;
    MemTracker& operator=(const MemTracker&) = delete;

    // Records a new block in the calling thread's shard and returns that shard's number. `previousShard`
    // names the shard that may still hold a record of this address (the allocator reads it from a reused
    // block); a record there, or in the caller's shard, is a double allocation.
    unsigned _recordAlloc(void* ptr, size_t sz, const char* file, size_t ln, const char* func,
                          unsigned previousShard = kNoShard);
    // Forgets a block; null is ignored. `shardHint` is the shard its allocation returned; when the record
    // is not there every shard is searched, and an address found nowhere aborts.
    void _recordFree(void* ptr, unsigned shardHint = kNoShard);
    // The recorded size of `ptr`, or -1 when no record holds it.
    int _getAllocSize(void* ptr);
    size_t getTotalMemoryAllocated();
    // Per-file totals, largest first, and the allocator statistics, to standard output.
    void dumpMemoryAllocation();
    // The exit report, shard by shard, each in table order; frees the remaining records.
    void reportLeaks();

private:
    // Released records kept for reuse, so that steady allocation does not touch the C heap.
    static const unsigned kMaxSpareRecords = 256;

    // Each shard on cache lines of its own. Its lock is a spin lock: the held sections are a few pointer
    // moves, a shard is mostly used by one thread, and the tracker never re-enters itself.
    struct alignas(64) Shard {
        FastMutex mMutex;  // guards every member below
        size_t mTotalAllocations;
        AllocHashTable mAllocations;
        AllocHashNode* mSpareRecords;  // chained through node.next
        unsigned mSpareCount;
    };

    static AllocHashNode* takeRecord(Shard& shard);
    static void giveRecord(Shard& shard, AllocHashNode* record);
    // Removes the record of `ptr` from `shard`, under its lock; false when it holds none.
    bool forget(Shard& shard, void* ptr, uint32_t hash);
    // The calling thread's shard: threads take shards in turn at their first allocation, so a thread that
    // allocates and releases its own blocks keeps its shard's lock and lines in its own cache.
    unsigned threadShard();

    Shard mShards[kShardCount];
};

}  // namespace Orvo

// Host-program entry points for the allocator's diagnostics.
void dumpJeMemoryStats();
void trimMemoryAlloc();
