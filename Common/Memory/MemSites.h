#pragma once
// Allocation sites of the tracker: each distinct (file, line, function) gets a 32-bit id once, and the
// site is kept for the life of the process. Blocks carry the id instead of the three values. Internal to
// Common/Memory.
//
// The strings are not copied: they are the string literals of the allocation sites. Id 0 is the site
// without a location (null file, line 0, null function), used by containers and strings.
//
// Threads: intern() takes a lock and is meant for a thread's first use of a site; each thread keeps the
// sites it uses in a small cache of its own (SiteCache) and finds them there without any shared write.
// site(id) may be called by any thread that got `id` from intern() or from a block.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace Orvo {
namespace sites {

struct Site {
    const char* file;
    const char* function;
    uint32_t line;
};

const uint32_t kNoSite = 0;

uint32_t intern(const char* file, uint32_t line, const char* function);
const Site& site(uint32_t id);
// The number of sites, alone on its cache line: every release reads it, only a new site writes it.
struct alignas(64) SiteCountLine {
    std::atomic<uint32_t> value;
};
extern SiteCountLine g_siteCount;

// Ids below this count are sites.
inline uint32_t count()
{
    return g_siteCount.value.load(std::memory_order_acquire);
}

// A cache of one thread's sites; all zero is a valid, empty cache (every entry then holds the site without a
// location, whose id is 0). Each entry also keeps the thread's own counter of the site (`counter`, set by
// the tracker, null until then), so that an allocation finds both in one look.
//
// An entry is found by line and file address, which tell sites apart well (the function takes no part in
// the index). A site that misses its entry is looked for in the entry's partner in the other half of the
// cache, where a site displaced by a newer one goes, so that two sites sharing an entry take turns
// without asking the registry's lock.
struct SiteCache {
    struct Entry {
        const char* file;
        const char* function;
        uint32_t line;
        uint32_t id;
        std::atomic<uint64_t>* counter;
    };
    static const unsigned kEntries = 128;
    Entry entries[kEntries];

    // The entry of a site.
    Entry& entryOf(const char* file, uint32_t line, const char* function)
    {
        Entry* e = cached(file, line, function);
        return __builtin_expect(e != nullptr, 1) ? *e : refill(indexed(file, line), file, line, function);
    }

    // The entry of a site when the cache holds it in its own entry; null otherwise.
    Entry* cached(const char* file, uint32_t line, const char* function)
    {
        Entry& e = indexed(file, line);
        return e.file == file && e.line == line && e.function == function ? &e : nullptr;
    }

private:
    Entry& indexed(const char* file, uint32_t line)
    {
        return entries[((reinterpret_cast<uintptr_t>(file) >> 4) + line) & (kEntries - 1)];
    }

    // Puts the site into `e`: from e's partner (the two swap) or from the registry (e's site moves to the
    // partner).
    Entry& refill(Entry& e, const char* file, uint32_t line, const char* function);
};

}  // namespace sites
}  // namespace Orvo
