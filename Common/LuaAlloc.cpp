#include "Common/LuaAlloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "Common/Assert.h"
#include "Common/Memory/MemJeAlloc.h"
#include "Common/NGLog.h"

const size_t sBlockSize[kLuaAllocClassCount] = {24, 32, 48, 64, 96, 128};
const uint8_t sFreeMarks[8] = {0x6B, 0xD7, 0x9E, 0x58, 0x82, 0x1F, 0x3E, 0x51};

namespace {

const size_t kSmallLimit = 128;
const size_t kPageHeader = sizeof(LuaMemPage);
const int kIdleCheckClass = 3;             // the 64-byte blocks
const size_t kIdleFreeBlocks = 0x28000;    // 163840
const time_t kIdleCheckPeriod = 600;
// Growth between two weighings of the free blocks, and the least weight of free blocks that makes a
// relief trim.
const size_t kReliefStep = 256 << 10;
const size_t kReliefMinimum = 1 << 20;

static_assert(sizeof(LuaFreeNode) == 24, "a free node must fit the smallest block");
static_assert(kPageHeader == 8, "blocks start at byte 8 of a page");

// Class of a request of 1 to 128 bytes, by (bytes - 1) / 8.
const uint8_t kClassOf[16] = {0, 0, 0, 1, 2, 2, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

inline int classOf(size_t bytes) { return kClassOf[(bytes - 1) >> 3]; }

inline size_t blocksPerPage(int cls) { return (kLuaAllocPageSize - kPageHeader) / sBlockSize[cls]; }

inline void relieveAfterGrowth(LuaAllocator* a, size_t bytes);

// Out of line: it runs once per page, the block paths around it stay small. False, nothing changed,
// when the heap has no page to give.
__attribute__((noinline)) bool startPage(LuaAllocator* a, int cls)
{
    char* page = static_cast<char*>(OTRYALLOC_EXACT(kLuaAllocPageSize));
    if (page == nullptr)
        return false;
    memset(page, 0, kLuaAllocPageSize);
    LuaMemPage* header = reinterpret_cast<LuaMemPage*>(page);
    header->next = a->pageList[cls];
    a->pageList[cls] = header;
    a->ptrList[cls].ptr = page + kPageHeader;
    a->ptrList[cls].end = page + kLuaAllocPageSize;
    relieveAfterGrowth(a, kLuaAllocPageSize);
    return true;
}

// A block of class `cls`; null when a new page was needed and the heap had none.
inline void* allocSmallBlock(LuaAllocator* a, int cls)
{
    LuaFreeNode* head = a->freeList[cls];
    if (head != nullptr) {
        a->freeList[cls] = head->next;
        if (head->next != nullptr)
            head->next->prev = nullptr;
        memset(head->marks, 0, sizeof(head->marks));
        --a->freeCount[cls];
        return head;
    }
    LuaPagePtr& carve = a->ptrList[cls];
    if (__builtin_expect(static_cast<size_t>(carve.end - carve.ptr) < sBlockSize[cls], 0) && !startPage(a, cls))
        return nullptr;
    void* block = carve.ptr;
    carve.ptr += sBlockSize[cls];
    return block;
}

inline void freeSmallBlock(LuaAllocator* a, void* block, int cls)
{
    LuaFreeNode* node = static_cast<LuaFreeNode*>(block);
    LuaFreeNode* head = a->freeList[cls];
    node->prev = nullptr;
    node->next = head;
    memcpy(node->marks, sFreeMarks, sizeof(node->marks));
    if (head != nullptr)
        head->prev = node;
    a->freeList[cls] = node;
    ++a->freeCount[cls];
}

void idleCheck(LuaAllocator* a)
{
    time_t now = UNIXTIME.load(std::memory_order_relaxed);
    if (__builtin_expect(a->checkTrimTime >= now, 1))
        return;
    a->checkTrimTime = now + kIdleCheckPeriod;
    size_t idle = a->freeCount[kIdleCheckClass];
    if (idle > kIdleFreeBlocks) {
        printf("Auto trim lua alloc, block 64 count: %d\n", static_cast<int>(idle));
        trimLuaAlloc(a, 0);
    }
}

// One page of a class during a trim: its start, how many of its blocks the free list holds, and
// whether it is being given back.
struct PageTally {
    char* start;
    size_t freeBlocks;
    bool released;
};

// The pages of one class during a trim, in page-list order, and found by address: a page is 4 KiB long,
// so it starts in the 4 KiB frame of any of its blocks or in the frame before, and a table maps each
// page's first frame to its tally (open addressing, at most half full). A lookup costs a probe or two
// whatever the number of pages.
class PageIndex {
public:
    PageIndex() = default;
    PageIndex(const PageIndex&) = delete;
    PageIndex& operator=(const PageIndex&) = delete;
    ~PageIndex() { OFREE(m_tallies); }

    // Indexes the `count` pages of the list; false, nothing indexed, when there is no memory for it.
    bool build(LuaMemPage* pages, size_t count)
    {
        unsigned bits = 1;
        while ((size_t(1) << bits) < 2 * count)
            ++bits;
        m_shift = 64 - bits;
        m_mask = (size_t(1) << bits) - 1;
        const size_t tallyBytes = count * sizeof(PageTally);
        char* memory = static_cast<char*>(OTRYALLOC(tallyBytes + (m_mask + 1) * sizeof(uint32_t)));
        if (memory == nullptr)
            return false;
        m_tallies = reinterpret_cast<PageTally*>(memory);
        m_slots = reinterpret_cast<uint32_t*>(memory + tallyBytes);
        memset(m_slots, 0, (m_mask + 1) * sizeof(uint32_t));
        uint32_t i = 0;
        for (LuaMemPage* page = pages; page != nullptr; page = page->next, ++i) {
            m_tallies[i] = PageTally{reinterpret_cast<char*>(page), 0, false};
            size_t slot = slotOf(frameOf(page));
            while (m_slots[slot] != 0)
                slot = (slot + 1) & m_mask;
            m_slots[slot] = i + 1;
        }
        return true;
    }

    // The i-th page of the list.
    PageTally& tally(size_t i) { return m_tallies[i]; }

    // The page that holds `block`.
    PageTally& of(const void* block)
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(block);
        for (uintptr_t frame : {at >> 12, (at >> 12) - 1}) {
            for (size_t slot = slotOf(frame); m_slots[slot] != 0; slot = (slot + 1) & m_mask) {
                PageTally& t = m_tallies[m_slots[slot] - 1];
                if (frameOf(t.start) != frame)
                    continue;
                if (at - reinterpret_cast<uintptr_t>(t.start) < kLuaAllocPageSize)
                    return t;
                break;
            }
        }
        ASSERT(!"a free block lies in a page of its class");
        abort();
    }

private:
    static uintptr_t frameOf(const void* page) { return reinterpret_cast<uintptr_t>(page) >> 12; }
    size_t slotOf(uintptr_t frame) const { return static_cast<size_t>((frame * 0x9E3779B97F4A7C15ull) >> m_shift); }

    PageTally* m_tallies = nullptr;
    uint32_t* m_slots = nullptr;  // tally index + 1; 0: empty
    size_t m_mask = 0;
    unsigned m_shift = 63;
};

static_assert(kLuaAllocPageSize <= 4096, "a page spans at most two 4 KiB frames");

// Gives back the completely free pages of one class, in page-list order, until `budget` pages are
// freed (no limit when `budget` <= 0). Returns the pages freed.
int trimClass(LuaAllocator* a, int cls, int budget)
{
    size_t pageCount = 0;
    for (LuaMemPage* page = a->pageList[cls]; page != nullptr; page = page->next)
        ++pageCount;
    // Fewer free blocks than a page holds: no page is completely free.
    if (pageCount == 0 || a->freeCount[cls] < blocksPerPage(cls))
        return 0;

    // No room for the index: the pages stay until a later trim.
    PageIndex pages;
    if (!pages.build(a->pageList[cls], pageCount))
        return 0;
    for (LuaFreeNode* node = a->freeList[cls]; node != nullptr; node = node->next)
        ++pages.of(node).freeBlocks;

    // Unlink the completely free pages from the page list.
    const size_t capacity = blocksPerPage(cls);
    int freed = 0;
    size_t listed = 0;  // pages of the list passed so far: the index of *link's tally
    for (LuaMemPage** link = &a->pageList[cls]; *link != nullptr && (budget <= 0 || freed < budget); ++listed) {
        PageTally* tally = &pages.tally(listed);
        if (tally->freeBlocks == capacity) {
            tally->released = true;
            *link = (*link)->next;
            ++freed;
        } else {
            link = &(*link)->next;
        }
    }

    if (freed > 0) {
        // Their blocks leave the free list before the pages go.
        for (LuaFreeNode* node = a->freeList[cls]; node != nullptr;) {
            LuaFreeNode* next = node->next;
            if (pages.of(node).released) {
                if (node->prev != nullptr)
                    node->prev->next = next;
                else
                    a->freeList[cls] = next;
                if (next != nullptr)
                    next->prev = node->prev;
                --a->freeCount[cls];
            }
            node = next;
        }
        LuaPagePtr& carve = a->ptrList[cls];
        for (size_t t = 0; t < pageCount; ++t) {
            PageTally& tally = pages.tally(t);
            if (!tally.released)
                continue;
            if (carve.end == tally.start + kLuaAllocPageSize)
                carve.ptr = carve.end = nullptr;
            OFREE(tally.start);
        }
    }
    return freed;
}

size_t idleBytes(const LuaAllocator* a)
{
    size_t bytes = 0;
    for (int cls = 0; cls < kLuaAllocClassCount; ++cls)
        bytes += a->freeCount[cls] * sBlockSize[cls];
    return bytes;
}

// Weighs the free blocks and, when they have grown past twice what the previous relief left (and past
// kReliefMinimum), gives the completely free pages of every class back, without a word.
__attribute__((noinline)) void relieve(LuaAllocator* a)
{
    a->growthSinceRelief = 0;
    const size_t idle = idleBytes(a);
    if (idle < a->idleAfterRelief)
        a->idleAfterRelief = idle;
    if (idle < a->idleAfterRelief + std::max(kReliefMinimum, a->idleAfterRelief))
        return;
    for (int cls = 0; cls < kLuaAllocClassCount; ++cls)
        trimClass(a, cls, 0);
    a->idleAfterRelief = idleBytes(a);
}

// Growth weighs the free blocks (see Relief in the header). Called once the growth succeeded, so that a
// failed request changes nothing.
inline void relieveAfterGrowth(LuaAllocator* a, size_t bytes)
{
    a->growthSinceRelief += bytes;
    if (__builtin_expect(a->growthSinceRelief >= kReliefStep, 0))
        relieve(a);
}

// A large block of `nsize` bytes, or null.
inline void* allocLargeBlock(LuaAllocator* a, size_t nsize)
{
    void* block = OTRYALLOC_EXACT(nsize);
    if (block != nullptr)
        relieveAfterGrowth(a, nsize);
    return block;
}

// The request of a LuaAllocator once the limit has admitted it; null when the heap cannot serve it.
// Inlined into both paths of limitedRequest: the one without a limit is the allocator's fast path.
__attribute__((always_inline)) inline void* serveLuaAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    LuaAllocator* a = static_cast<LuaAllocator*>(ud);
    if (ptr == nullptr) {
        if (nsize > kSmallLimit)
            return allocLargeBlock(a, nsize);
        return nsize == 0 ? nullptr : allocSmallBlock(a, classOf(nsize));
    }
    if (nsize == 0) {
        if (osize > kSmallLimit)
            OFREE(ptr);
        else
            freeSmallBlock(a, ptr, classOf(osize));
        return nullptr;
    }
    if (osize > kSmallLimit) {
        if (nsize > kSmallLimit) {
            void* moved = allocLargeBlock(a, nsize);
            if (moved == nullptr)
                return nsize < osize ? ptr : nullptr;
            memcpy(moved, ptr, std::min(osize, nsize));
            OFREE(ptr);
            return moved;
        }
        void* block = allocSmallBlock(a, classOf(nsize));
        if (block == nullptr)
            return nullptr;
        memcpy(block, ptr, nsize);
        OFREE(ptr);
        return block;
    }
    const int oldClass = classOf(osize);
    if (nsize > kSmallLimit) {
        void* block = allocLargeBlock(a, nsize);
        if (block == nullptr)
            return nullptr;
        memcpy(block, ptr, osize);
        freeSmallBlock(a, ptr, oldClass);
        return block;
    }
    const int newClass = classOf(nsize);
    if (newClass == oldClass)
        return ptr;
    void* block = allocSmallBlock(a, newClass);
    if (block == nullptr)
        return nullptr;
    memcpy(block, ptr, std::min(osize, nsize));
    freeSmallBlock(a, ptr, oldClass);
    return block;
}

// A new size for a block of implStdLuaAlloc (null ptr: a new block); a shrink that cannot move keeps
// the block. Out of line, so that the allocation function ends in a tail call.
__attribute__((noinline)) void* resizeStdBlock(void* ptr, size_t osize, size_t nsize)
{
    void* moved = OTRYREALLOC(ptr, nsize);
    return moved == nullptr && ptr != nullptr && nsize < osize ? ptr : moved;
}

// The request of implStdLuaAlloc once admitted.
__attribute__((always_inline)) inline void* serveStdLuaAlloc(void*, void* ptr, size_t osize, size_t nsize)
{
    if (nsize == 0) {
        OFREE(ptr);
        return nullptr;
    }
    return resizeStdBlock(ptr, osize, nsize);
}

// The request of a LuaLimitedAlloc once admitted: its inner function's.
inline void* serveInnerAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    LuaLimitedAlloc* w = static_cast<LuaLimitedAlloc*>(ud);
    return w->inner(w->innerUd, ptr, osize, nsize);
}

typedef void* (*ServeFunction)(void* ud, void* ptr, size_t osize, size_t nsize);

// A request under a limit: served through `serve` only when the limit admits it, counting what the
// state then holds. Out of line: without a limit the allocation functions call `serve` directly and
// count nothing, for one compare more per request. Lua passes a type tag as `osize` when `ptr` is null.
template <ServeFunction serve>
__attribute__((noinline)) void* countedRequest(LuaMemoryLimit& memory, void* ud, void* ptr, size_t osize,
                                               size_t nsize)
{
    const size_t old = ptr != nullptr ? osize : 0;
    const size_t live = memory.live - old + nsize;
    if (nsize > old && live > memory.limit)
        return nullptr;
    void* block = serve(ud, ptr, osize, nsize);
    if (__builtin_expect(block != nullptr || nsize == 0, 1))
        memory.live = live;
    return block;
}

}  // namespace

LuaAllocator* newLuaAlloc(size_t preAllocSize)
{
    if (preAllocSize <= sizeof(struct LuaAllocator)) {
        REPORT_FAILED_CHECK("preAllocSize > sizeof(struct LuaAllocator)");
        return nullptr;
    }
    LuaAllocator* a = static_cast<LuaAllocator*>(OALLOC(sizeof(LuaAllocator)));
    memset(a, 0, sizeof(*a));
    a->checkTrimTime = UNIXTIME.load(std::memory_order_relaxed) + kIdleCheckPeriod;
    a->memory.limit = kNoLuaMemoryLimit;
    return a;
}

void* implLuaAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    LuaAllocator* a = static_cast<LuaAllocator*>(ud);
    idleCheck(a);
    if (__builtin_expect(a->memory.limit != kNoLuaMemoryLimit, 0))
        return countedRequest<serveLuaAlloc>(a->memory, a, ptr, osize, nsize);
    return serveLuaAlloc(a, ptr, osize, nsize);
}

void* implStdLuaAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    LuaMemoryLimit* memory = static_cast<LuaMemoryLimit*>(ud);
    if (__builtin_expect(memory != nullptr && memory->limit != kNoLuaMemoryLimit, 0))
        return countedRequest<serveStdLuaAlloc>(*memory, ud, ptr, osize, nsize);
    return serveStdLuaAlloc(ud, ptr, osize, nsize);
}

void* implLimitedLuaAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    LuaLimitedAlloc* w = static_cast<LuaLimitedAlloc*>(ud);
    if (__builtin_expect(w->memory.limit != kNoLuaMemoryLimit, 0))
        return countedRequest<serveInnerAlloc>(w->memory, ud, ptr, osize, nsize);
    return serveInnerAlloc(ud, ptr, osize, nsize);
}

void limitLuaAlloc(lua_State* L, LuaLimitedAlloc* wrapper)
{
    wrapper->inner = lua_getallocf(L, &wrapper->innerUd);
    wrapper->memory = LuaMemoryLimit{0, kNoLuaMemoryLimit};
    lua_setallocf(L, implLimitedLuaAlloc, wrapper);
}

namespace {

// The limit record of the allocator of `L`, null for an allocation function that takes none.
LuaMemoryLimit* limitOf(lua_State* L)
{
    void* ud = nullptr;
    lua_Alloc f = lua_getallocf(L, &ud);
    if (f == implLuaAlloc)
        return &static_cast<LuaAllocator*>(ud)->memory;
    if (f == implStdLuaAlloc)
        return static_cast<LuaMemoryLimit*>(ud);
    if (f == implLimitedLuaAlloc)
        return &static_cast<LuaLimitedAlloc*>(ud)->memory;
    return nullptr;
}

}  // namespace

size_t luaMemoryInUse(lua_State* L)
{
    // Lua's own count is the sum of the sizes it asked for and has not freed.
    return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

size_t luaMemoryLimit(lua_State* L)
{
    const LuaMemoryLimit* memory = limitOf(L);
    return memory != nullptr ? memory->limit : kNoLuaMemoryLimit;
}

bool setLuaMemoryLimit(lua_State* L, size_t bytes)
{
    LuaMemoryLimit* memory = limitOf(L);
    if (memory == nullptr)
        return false;
    // Counting starts from Lua's own count, which measures the same thing.
    memory->live = luaMemoryInUse(L);
    memory->limit = bytes;
    return true;
}

void trimLuaAlloc(LuaAllocator* a, int maxPage)
{
    int total = 0;
    for (int cls = 0; cls < kLuaAllocClassCount; ++cls) {
        int freed = trimClass(a, cls, maxPage > 0 ? maxPage - total : 0);
        total += freed;
        printf("LuaAlloc trim page: %d -> %d\n", static_cast<int>(sBlockSize[cls]), freed);
        if (maxPage > 0 && total >= maxPage)
            break;
    }
    printf("LuaAlloc trim total page: %d, total memory: %dK\n", total, total * 4);
}

void dumpLuaAlloc(LuaAllocator* a)
{
    for (int cls = 0; cls < kLuaAllocClassCount; ++cls)
        printf("LuaAlloc block: %d -> %d\n", static_cast<int>(sBlockSize[cls]), static_cast<int>(a->freeCount[cls]));
    size_t totalPages = 0;
    for (int cls = 0; cls < kLuaAllocClassCount; ++cls) {
        int pages = 0;
        for (LuaMemPage* page = a->pageList[cls]; page != nullptr; page = page->next)
            ++pages;
        totalPages += pages;
        printf("LuaAlloc page: %d -> %d\n", static_cast<int>(sBlockSize[cls]), pages);
    }
    printf("LuaAlloc alloc: %dK\n", static_cast<int>(totalPages * 4096 / 1024));
}

void deleteLuaAlloc(LuaAllocator* a)
{
    if (a == nullptr)
        return;
    dumpLuaAlloc(a);
    for (int cls = 0; cls < kLuaAllocClassCount; ++cls) {
        for (LuaMemPage* page = a->pageList[cls]; page != nullptr;) {
            LuaMemPage* next = page->next;
            OFREE(page);
            page = next;
        }
    }
    OFREE(a);
}
