#include "Common/Memory/MemTracker.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <new>
#include <queue>
#include <string>

#include "Common/Assert.h"
#include "Common/Memory/MemJeAlloc.h"
#include "Common/Threading/Mutex.h"

namespace Orvo {

namespace {

const uint32_t kMinBuckets = 16;

inline uint32_t addressHash(void* ptr)
{
    return inthash_u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr)));
}

// A zeroed bucket array. Not calloc: the table grows and shrinks with bursts of allocations, and calloc's
// fresh zero pages would fault in again at every growth where reused memory only needs clearing.
AllocHashNode** newBuckets(uint32_t count)
{
    size_t bytes = count * sizeof(AllocHashNode*);
    AllocHashNode** buckets = static_cast<AllocHashNode**>(malloc(bytes));
    if (buckets == nullptr) {
        fprintf(stderr, "Orvo Memory: out of memory for the allocation tracker\n");
        abort();
    }
    memset(buckets, 0, bytes);
    return buckets;
}

// Cursor of the leak listing; appends never reach the last three bytes and keep the text terminated.
struct AllocListParam {
    char* buf;
    char* last;
};

void VPrintf(AllocListParam& out, const char* format, va_list args)
{
    if (out.buf >= out.last)
        return;
    size_t space = static_cast<size_t>(out.last - out.buf);
    int written = vsnprintf(out.buf, space, format, args);
    if (written < 0)
        return;
    size_t advance = static_cast<size_t>(written);
    if (advance > space - 1)
        advance = space - 1;
    out.buf += advance;
}

void Printf(AllocListParam& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Printf(AllocListParam& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VPrintf(out, format, args);
    va_end(args);
}

struct AllocDumpNode {
    std::string name;
    uint32_t bytes;
    bool operator<(const AllocDumpNode& other) const { return bytes < other.bytes; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// AllocHashTable

AllocHashTable::AllocHashTable() : m_buckets(newBuckets(kMinBuckets)), m_bucketCount(kMinBuckets), m_count(0) {}

AllocHashTable::~AllocHashTable()
{
    free(m_buckets);
}

AllocHashNode* AllocHashTable::find(void* key, uint32_t hash) const
{
    for (AllocHashNode* n = m_buckets[hash & (m_bucketCount - 1)]; n != nullptr; n = n->node.next)
        if (n->node.hash == hash && n->key == key)
            return n;
    return nullptr;
}

AllocHashNode* AllocHashTable::insertUnique(AllocHashNode* record)
{
    AllocHashNode** slot = &m_buckets[record->node.hash & (m_bucketCount - 1)];
    for (; *slot != nullptr; slot = &(*slot)->node.next)
        if ((*slot)->node.hash == record->node.hash && (*slot)->key == record->key)
            return *slot;
    record->node.next = nullptr;
    *slot = record;
    if (++m_count >= m_bucketCount / 2)
        resize(m_bucketCount * 2);
    return nullptr;
}

AllocHashNode* AllocHashTable::remove(void* key, uint32_t hash)
{
    for (AllocHashNode** slot = &m_buckets[hash & (m_bucketCount - 1)]; *slot != nullptr;
         slot = &(*slot)->node.next) {
        AllocHashNode* n = *slot;
        if (n->node.hash == hash && n->key == key) {
            *slot = n->node.next;
            if (--m_count <= m_bucketCount / 8 && m_bucketCount > kMinBuckets)
                resize(m_bucketCount / 2);
            return n;
        }
    }
    return nullptr;
}

void AllocHashTable::resize(uint32_t bucketCount)
{
    // Every chain keeps its table order: old buckets are taken from the last to the first, each chain
    // from its end, and pushed onto the front of their new chains.
    AllocHashNode** buckets = newBuckets(bucketCount);
    for (uint32_t b = m_bucketCount; b-- > 0;) {
        AllocHashNode* reversed = nullptr;
        for (AllocHashNode* n = m_buckets[b]; n != nullptr;) {
            AllocHashNode* next = n->node.next;
            n->node.next = reversed;
            reversed = n;
            n = next;
        }
        while (reversed != nullptr) {
            AllocHashNode* next = reversed->node.next;
            AllocHashNode** slot = &buckets[reversed->node.hash & (bucketCount - 1)];
            reversed->node.next = *slot;
            *slot = reversed;
            reversed = next;
        }
    }
    free(m_buckets);
    m_buckets = buckets;
    m_bucketCount = bucketCount;
}

void AllocHashTable::clear()
{
    for (uint32_t b = 0; b < m_bucketCount; ++b) {
        AllocHashNode* n = m_buckets[b];
        while (n != nullptr) {
            AllocHashNode* next = n->node.next;
            free(n);
            n = next;
        }
        m_buckets[b] = nullptr;
    }
    m_count = 0;
}

// ---------------------------------------------------------------------------------------------------
// MemTracker

namespace {
// Built before every other static object so that their constructors and destructors may allocate.
MemTracker g_tracker __attribute__((init_priority(101)));
}  // namespace

MemTracker* MemTracker::get()
{
    return &g_tracker;
}

MemTracker::MemTracker()
{
    for (Shard& shard : mShards) {
        shard.mTotalAllocations = 0;
        shard.mSpareRecords = nullptr;
        shard.mSpareCount = 0;
    }
}

MemTracker::~MemTracker()
{
    reportLeaks();
    for (Shard& shard : mShards) {
        while (AllocHashNode* record = shard.mSpareRecords) {
            shard.mSpareRecords = record->node.next;
            free(record);
        }
    }
}

// Both run under the shard's mutex.
AllocHashNode* MemTracker::takeRecord(Shard& shard)
{
    if (AllocHashNode* record = shard.mSpareRecords) {
        shard.mSpareRecords = record->node.next;
        --shard.mSpareCount;
        return record;
    }
    AllocHashNode* record = static_cast<AllocHashNode*>(malloc(sizeof(AllocHashNode)));
    if (record == nullptr) {
        fprintf(stderr, "Orvo Memory: out of memory for the allocation tracker\n");
        abort();
    }
    return record;
}

void MemTracker::giveRecord(Shard& shard, AllocHashNode* record)
{
    if (shard.mSpareCount >= kMaxSpareRecords) {
        free(record);
        return;
    }
    record->node.next = shard.mSpareRecords;
    shard.mSpareRecords = record;
    ++shard.mSpareCount;
}

unsigned MemTracker::threadShard()
{
    static std::atomic<unsigned> nextShard(0);
    static thread_local unsigned shard = kNoShard;
    if (shard == kNoShard)
        shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShardCount;
    return shard;
}

[[noreturn]] static void doubleAllocation(const AllocHashNode* existing)
{
    printf("Double allocation with same address: %s, %s, %u\n", existing->filename, existing->function,
           existing->line);
    fflush(stdout);
    ASSERT(0);
}

unsigned MemTracker::_recordAlloc(void* ptr, size_t sz, const char* file, size_t ln, const char* func,
                                  unsigned previousShard)
{
    uint32_t hash = addressHash(ptr);
    unsigned index = threadShard();
    if (previousShard < kShardCount && previousShard != index) {
        Shard& previous = mShards[previousShard];
        Guard<FastMutex> guard(previous.mMutex);
        if (AllocHashNode* existing = previous.mAllocations.find(ptr, hash))
            doubleAllocation(existing);
    }
    Shard& shard = mShards[index];
    Guard<FastMutex> guard(shard.mMutex);
    AllocHashNode* record = takeRecord(shard);
    record->node.hash = hash;
    record->key = ptr;
    record->bytes = static_cast<uint32_t>(sz);
    record->filename = file;
    record->function = func;
    record->line = static_cast<uint32_t>(ln);
    if (AllocHashNode* existing = shard.mAllocations.insertUnique(record))
        doubleAllocation(existing);
    shard.mTotalAllocations += sz;
    return index;
}

bool MemTracker::forget(Shard& shard, void* ptr, uint32_t hash)
{
    Guard<FastMutex> guard(shard.mMutex);
    AllocHashNode* record = shard.mAllocations.remove(ptr, hash);
    if (record == nullptr)
        return false;
    shard.mTotalAllocations -= record->bytes;
    giveRecord(shard, record);
    return true;
}

void MemTracker::_recordFree(void* ptr, unsigned shardHint)
{
    if (ptr == nullptr)
        return;
    uint32_t hash = addressHash(ptr);
    if (shardHint < kShardCount && forget(mShards[shardHint], ptr, hash))
        return;
    for (unsigned index = 0; index < kShardCount; ++index)
        if (index != shardHint && forget(mShards[index], ptr, hash))
            return;
    // An address never allocated, or released twice: memory corruption.
    ASSERT(0);
}

int MemTracker::_getAllocSize(void* ptr)
{
    uint32_t hash = addressHash(ptr);
    for (Shard& shard : mShards) {
        Guard<FastMutex> guard(shard.mMutex);
        if (AllocHashNode* record = shard.mAllocations.find(ptr, hash))
            return static_cast<int>(record->bytes);
    }
    return -1;
}

size_t MemTracker::getTotalMemoryAllocated()
{
    size_t total = 0;
    for (Shard& shard : mShards) {
        Guard<FastMutex> guard(shard.mMutex);
        total += shard.mTotalAllocations;
    }
    return total;
}

}  // namespace Orvo

// The allocator statistics text; empty when jemalloc printed nothing.
static std::string getMemoryStats()
{
    const int size = 30720;
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr)
        return std::string();
    buffer[0] = '\0';
    Orvo::JeAllocImpl::dumpStats(buffer, size);
    std::string text(buffer);
    free(buffer);
    return text;
}

void dumpJeMemoryStats()
{
    std::string text = getMemoryStats();
    if (!text.empty())
        puts(text.c_str());
}

void trimMemoryAlloc()
{
    Orvo::JeAllocImpl::trimAlloc();
}

namespace Orvo {

void MemTracker::dumpMemoryAllocation()
{
    size_t total = 0;
    std::map<std::string, uint32_t> allocMap;
    for (Shard& shard : mShards) {
        Guard<FastMutex> guard(shard.mMutex);
        total += shard.mTotalAllocations;
        shard.mAllocations.forEach([&](AllocHashNode* n) {
            allocMap[n->filename ? n->filename : "null"] += n->bytes;
        });
    }

    std::priority_queue<AllocDumpNode> heap;
    for (const auto& entry : allocMap)
        heap.push(AllocDumpNode{entry.first, entry.second});

    std::string text = "total memory: " + std::to_string(static_cast<uint32_t>(total)) + "\n";
    uint32_t sum = 0;
    for (; !heap.empty(); heap.pop()) {
        const AllocDumpNode& top = heap.top();
        text += top.name + ":" + std::to_string(top.bytes) + "\n";
        sum += top.bytes;
    }
    text += "calc total memory: " + std::to_string(sum) + "\n";
    std::string stats = getMemoryStats();
    if (!stats.empty())
        text += "\n\n" + stats;
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void MemTracker::reportLeaks()
{
    size_t records = 0;
    size_t total = 0;
    for (Shard& shard : mShards) {
        records += shard.mAllocations.count();
        total += shard.mTotalAllocations;
    }

    const size_t bufferSize = records ? 786432 : 256;
    char* buffer = static_cast<char*>(malloc(bufferSize));
    if (buffer == nullptr)
        return;
    buffer[0] = '\0';
    AllocListParam out = {buffer, buffer + bufferSize - 3};
    if (records == 0) {
        Printf(out, "Orvo Memory: No memory leaks.\n");
    } else {
        Printf(out,
               "Orvo Memory: Detected memory leaks !!!\nOrvo Memory: (%u) Allocation(s) with total %u bytes.\n"
               "Orvo Memory: Dumping allocations ->\n",
               static_cast<uint32_t>(records), static_cast<uint32_t>(total));
        for (Shard& shard : mShards) {
            shard.mAllocations.forEach([&](AllocHashNode* n) {
                Printf(out, "%s(%u): {%u bytes} functions: %s\n", n->filename ? n->filename : "(unknown source)",
                       n->line, n->bytes, n->function ? n->function : "");
            });
            shard.mAllocations.clear();
            shard.mTotalAllocations = 0;
        }
    }

    std::string stats = getMemoryStats();
    if (FILE* log = fopen("MemoryLeaks.log", "w")) {
        fputs(buffer, log);
        if (!stats.empty())
            fprintf(log, "\n\n%s", stats.c_str());
        fclose(log);
    }
    fputs(buffer, stdout);
    if (!stats.empty())
        printf("\n\n%s", stats.c_str());
    fflush(stdout);
    free(buffer);
}

}  // namespace Orvo
