/*
 * Each distinct (file, line, function) pointer triple gets a lasting id. Sites sit in chunks that
 * readers reach without a lock. A pointer-hashed open-addressing table finds existing ids under
 * g_lock and is rebuilt at double size before it reaches half full. SiteCache::refill asks
 * intern() only when neither an entry nor its partner holds the site.
 */
#include "Common/Memory/MemSites.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace Orvo {
namespace sites {

// The count starts at 1 because id 0 is never stored, so the first interned site gets id 1.
SiteCountLine g_siteCount = {{1}};

namespace {

// There are 1024 sites per chunk and 4096 chunks, which allows at most 4,194,304 ids.
const unsigned kChunkShift = 10;
const uint32_t kChunkSites = 1u << kChunkShift;
const uint32_t kMaxChunks = 4096;

// Sites in chunks that never move, so that site(id) needs no lock. Chunk 0 starts with the site
// without a location.
std::atomic<Site*> g_chunks[kMaxChunks];

// Under g_lock: an open-addressing table of the ids of every site but 0, sized a power of two.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// A value of 0 marks a free cell, which works because id 0 never enters the table.
uint32_t* g_table = nullptr;
uint32_t g_tableSize = 0;

[[noreturn]] void registryFailure(const char* what)
{
    fprintf(stderr, "Orvo Memory: allocation tracker: %s\n", what);
    abort();
}

// The hash uses the pointers, not the text, so equal strings at different addresses are different
// sites.
uint32_t hashOf(const char* file, uint32_t line, const char* function)
{
    uint64_t h = reinterpret_cast<uintptr_t>(file) * 0x9e3779b97f4a7c15ull;
    h ^= reinterpret_cast<uintptr_t>(function) * 0xc2b2ae3d27d4eb4full;
    h ^= line * 0x165667b19e3779f9ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

Site* chunkOf(uint32_t id)
{
    return g_chunks[id >> kChunkShift].load(std::memory_order_acquire);
}

void place(uint32_t* table, uint32_t size, uint32_t id)
{
    const Site& s = chunkOf(id)[id & (kChunkSites - 1)];
    for (uint32_t i = hashOf(s.file, s.line, s.function) & (size - 1);; i = (i + 1) & (size - 1))
        if (table[i] == 0) {
            table[i] = id;
            return;
        }
}

void grow()
{
    // The table starts at 1024 cells and then doubles. intern() grows it at 2 * count >= size:
    // count 512 with 1024 cells moves to 2048. Probing therefore always finds a free cell.
    uint32_t size = g_tableSize ? g_tableSize * 2 : 1024;
    uint32_t* table = static_cast<uint32_t*>(calloc(size, sizeof(uint32_t)));
    if (table == nullptr)
        registryFailure("out of memory for its sites");
    for (uint32_t i = 0; i < g_tableSize; ++i)
        if (g_table[i] != 0)
            place(table, size, g_table[i]);
    free(g_table);
    g_table = table;
    g_tableSize = size;
}

}  // namespace

uint32_t intern(const char* file, uint32_t line, const char* function)
{
    if (file == nullptr && line == 0 && function == nullptr)
        return kNoSite;
    pthread_mutex_lock(&g_lock);
    uint32_t count = g_siteCount.value.load(std::memory_order_relaxed);
    if (2 * count >= g_tableSize)
        grow();
    uint32_t i = hashOf(file, line, function) & (g_tableSize - 1);
    for (; g_table[i] != 0; i = (i + 1) & (g_tableSize - 1)) {
        const Site& s = site(g_table[i]);
        if (s.file == file && s.line == line && s.function == function) {
            uint32_t id = g_table[i];
            pthread_mutex_unlock(&g_lock);
            return id;
        }
    }
    if ((count >> kChunkShift) >= kMaxChunks)
        registryFailure("too many allocation sites");
    Site* chunk = chunkOf(count);
    if (chunk == nullptr) {
        chunk = static_cast<Site*>(calloc(kChunkSites, sizeof(Site)));
        if (chunk == nullptr)
            registryFailure("out of memory for its sites");
        g_chunks[count >> kChunkShift].store(chunk, std::memory_order_release);
    }
    // The site is written before its id enters the table or the released count, since readers
    // reach it through either.
    chunk[count & (kChunkSites - 1)] = Site{file, function, line};
    g_table[i] = count;
    g_siteCount.value.store(count + 1, std::memory_order_release);
    pthread_mutex_unlock(&g_lock);
    return count;
}

SiteCache::Entry& SiteCache::refill(Entry& e, const char* file, uint32_t line, const char* function)
{
    // XOR with 64 flips the top bit of the 7-bit index, so entry 5 pairs with entry 69.
    Entry& partner = entries[(&e - entries) ^ (kEntries / 2)];
    // Whatever e held moves to the partner. On a partner hit the two swap; otherwise the partner's
    // old site drops out of the cache.
    Entry displaced = e;
    if (partner.file == file && partner.line == line && partner.function == function) {
        e = partner;
    } else {
        e.id = intern(file, line, function);
        e.file = file;
        e.line = line;
        e.function = function;
        e.counter = nullptr;
    }
    partner = displaced;
    return e;
}

const Site& site(uint32_t id)
{
    // Chunk 0's first slot is never written, so id 0 answers with this all-null site.
    static const Site none = {nullptr, nullptr, 0};
    if (id == kNoSite)
        return none;
    return chunkOf(id)[id & (kChunkSites - 1)];
}

}  // namespace sites
}  // namespace Orvo
