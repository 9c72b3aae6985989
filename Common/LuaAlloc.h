#pragma once
// The allocator of a Lua state.
//
// A Lua state allocates and frees huge numbers of small objects (strings, tables, closures). A
// LuaAllocator serves requests of up to 128 bytes from six size classes (24, 32, 48, 64, 96, 128
// bytes) carved out of pages taken from the tagged allocator, and recycles freed blocks through one
// doubly linked last-in-first-out free list per class. Larger requests go straight to the tagged
// allocator through tryAllocExact: Lua's tables grow in powers of two, and a request of exactly one of
// jemalloc's class sizes fills that class without a guard tag, so a 256-byte part keeps the 256-byte
// class instead of moving up to 320. No size is stored with a block: Lua always passes the old size back,
// and a resize that stays inside its class returns the same pointer.
//
// Pages. Each page starts with its `next` link; blocks follow from byte 8, back to back, as long as a
// whole block fits below the page's end (170, 127, 85, 63, 42 and 31 blocks per class). A page is an
// exact block of 4096 bytes, jemalloc's 4096-byte class (with a guard tag it would take the 5120-byte
// class). Pages are zero-filled when taken and stay with the allocator until a trim or deleteLuaAlloc.
//
// Free blocks. A free block holds a LuaFreeNode: the list links and the free mark. The mark is only a
// hint for whoever reads memory by hand: Lua may store the very same bytes in a live block, so whether
// a page is completely free is judged from the free lists (each class counts its free blocks, and a
// trim counts each page's free-list members), never from block contents.
//
// Idle check. Every 600 seconds of UNIXTIME an allocation call looks at the running count of free
// 64-byte blocks and, above 163840, gives every completely free page back.
//
// Relief. Memory freed in one class must serve the next burst of another class or of large blocks, as
// it does under the heap alone (a script drops a tree of small tables, then builds records with big hash
// parts). So every 256 KiB of growth (new pages, large blocks) the free blocks are weighed; when they
// weigh at least 1 MiB and twice what the previous relief left, the completely free pages of every class
// go back to the heap, without printing. What stays pinned raises the next threshold, so the trims'
// walks cost a bounded amount per freed block.
//
// Failure. Every block and page is requested with the tagged allocator's non-aborting form, so a request
// the heap cannot serve returns null to Lua, which collects garbage, tries once more and then raises
// "not enough memory"; the state stays usable. A failed request changes no page, free list or count.
// A shrink of a large block that cannot be moved keeps the block where it is.
//
// Memory limit. Each allocator keeps a LuaMemoryLimit: the most its state may hold and, while there is
// a limit, the bytes it holds (the sizes Lua asked for). A request that would grow the state beyond
// the limit fails like an exhausted heap; shrinking and freeing always succeed, also above a limit
// lowered at run time. Without a limit nothing is counted: setLuaMemoryLimit starts the count from
// Lua's own, so the limit can be set, changed and removed at any time, from the state's thread.
//
// Threads: an allocator belongs to one Lua state and is used only by the thread running that state.
//
// Use:
//     LuaAllocator* a = newLuaAlloc(4096);
//     lua_State* L = lua_newstate(implLuaAlloc, a);
//     ...
//     lua_close(L);
//     deleteLuaAlloc(a);

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <lua.hpp>

#include "Common/Memory/MemTracker.h"

enum { kLuaAllocClassCount = 6 };

// Laid over a free block, which is why the smallest class is 24 bytes.
struct LuaFreeNode {
    LuaFreeNode* prev;
    LuaFreeNode* next;
    uint8_t marks[8];  // the free mark while the block is free, 0 once it is handed out
};

struct LuaMemPage {
    LuaMemPage* next;
};

// The carving position of a class in its newest page.
struct LuaPagePtr {
    char* ptr;  // next block to carve
    char* end;  // end of the usable part of that page
};

// The limit of a state and, under a limit, its live bytes; kNoLuaMemoryLimit (the default) leaves it
// unbounded. Set through setLuaMemoryLimit, which also starts the count.
const size_t kNoLuaMemoryLimit = SIZE_MAX;
struct LuaMemoryLimit {
    size_t live;   // bytes held by the state, as Lua counts them; kept only under a limit
    size_t limit;  // the most `live` may grow to
};

struct LuaAllocator {
    LuaFreeNode* freeList[kLuaAllocClassCount];
    LuaMemPage* pageList[kLuaAllocClassCount];
    LuaPagePtr ptrList[kLuaAllocClassCount];
    time_t checkTrimTime;  // next UNIXTIME second at which the idle check runs
    size_t freeCount[kLuaAllocClassCount];  // length of each free list
    size_t growthSinceRelief;               // bytes of pages and large blocks since the free blocks were weighed
    size_t idleAfterRelief;                 // bytes of free blocks left by the last relief (or fewer since)
    LuaMemoryLimit memory;
};

// The thin wrapper that puts a limit on another allocation function, for states on Lua's own
// allocator: installed by limitLuaAlloc, it must outlive its state.
struct LuaLimitedAlloc {
    lua_Alloc inner;
    void* innerUd;
    LuaMemoryLimit memory;
};

// Block sizes of the classes, smallest first.
extern const size_t sBlockSize[kLuaAllocClassCount];
// The free mark: 6B D7 9E 58 82 1F 3E 51.
extern const uint8_t sFreeMarks[8];
// Bytes of one page.
const size_t kLuaAllocPageSize = 4096;

// A new, empty allocator. `preAllocSize` only has to exceed sizeof(LuaAllocator); otherwise the failed
// condition is reported on standard error and null is returned.
LuaAllocator* newLuaAlloc(size_t preAllocSize);
// Lua's allocation function (lua_Alloc) with `ud` the LuaAllocator.
void* implLuaAlloc(void* ud, void* ptr, size_t osize, size_t nsize);
// The same contract served entirely by the tagged allocator; `ud` is null (no limit can be set) or the
// state's LuaMemoryLimit, {0, kNoLuaMemoryLimit} when the state is created.
void* implStdLuaAlloc(void* ud, void* ptr, size_t osize, size_t nsize);
// The allocation function of a LuaLimitedAlloc (`ud`): the limit check, then its inner function.
void* implLimitedLuaAlloc(void* ud, void* ptr, size_t osize, size_t nsize);
// Puts `wrapper` (no limit yet) in front of the allocation function of `L`.
void limitLuaAlloc(lua_State* L, LuaLimitedAlloc* wrapper);
// Sets the limit of `L` in bytes (kNoLuaMemoryLimit removes it) on an allocator that takes one (a
// LuaAllocator, implStdLuaAlloc with its record, a LuaLimitedAlloc); false, nothing changed, for any
// other allocation function. A limit below what the state holds refuses every growth from then on.
bool setLuaMemoryLimit(lua_State* L, size_t bytes);
// The limit of `L`, kNoLuaMemoryLimit when it has none.
size_t luaMemoryLimit(lua_State* L);
// The bytes `L` holds, by Lua's own count.
size_t luaMemoryInUse(lua_State* L);
// Gives completely free pages back, class by class, and prints what it freed; stops once `maxPage`
// pages are freed when `maxPage` > 0.
void trimLuaAlloc(LuaAllocator* alloc, int maxPage);
// Prints the free-list lengths, the page counts and the memory held, to standard output.
void dumpLuaAlloc(LuaAllocator* alloc);
// Prints the statistics, then frees every page and the allocator. Null is ignored.
void deleteLuaAlloc(LuaAllocator* alloc);
