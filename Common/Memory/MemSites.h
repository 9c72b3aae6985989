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
extern std::atomic<uint32_t> g_siteCount;

// Ids below this count are sites.
inline uint32_t count()
{
    return g_siteCount.load(std::memory_order_acquire);
}

// A direct-mapped cache of one thread's sites; all zero is a valid, empty cache (every slot then holds
// the site without a location, whose id is 0). Each entry also keeps the thread's own counter of the site
// (`counter`, set by the tracker, null until then), so that an allocation finds both in one look.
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

    // The entry of a site with a location (containers and strings, without one, do not come here).
    Entry& entryOf(const char* file, uint32_t line, const char* function)
    {
        // Sites differ mostly by line within a file, or by file: the function takes no part in the index.
        uintptr_t h = reinterpret_cast<uintptr_t>(file) ^ (static_cast<uintptr_t>(line) << 4);
        Entry& e = entries[((h >> 4) ^ (h >> 11)) & (kEntries - 1)];
        if (__builtin_expect(e.file == file && e.line == line && e.function == function, 1))
            return e;
        e.id = intern(file, line, function);
        e.file = file;
        e.line = line;
        e.function = function;
        e.counter = nullptr;
        return e;
    }
};

}  // namespace sites
}  // namespace Orvo
