/*
 * Tests the LuaAllocator pool behind implLuaAlloc. Requests up to 128 bytes take blocks from six
 * size classes (24, 32, 48, 64, 96 and 128 bytes) carved from 4096-byte pages, and larger ones go
 * to the allocator MemTracker tags with their size. Freed blocks go onto per-class free lists, and
 * trimLuaAlloc returns completely free pages on demand, from an idle check driven by UNIXTIME, or
 * when large growth meets many free blocks. Helpers walk pageList directly to find which class
 * holds a block, every test must bring MemTracker's total back to where SetUp found it, and memory
 * limits are checked on implLuaAlloc and implStdLuaAlloc, directly and through Lua states.
 */
#include "Common/LuaAlloc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <lua.hpp>

#include "Common/Memory/MemTracker.h"
#include "Common/NGLog.h"
#include "tests/support/Captured.h"

namespace {

// Blocks per page for each class: 170 × 24 = 4080 bytes fit beside the page header, while a 171st
// block would pass 4096; likewise 127 × 32 = 4064 and 31 × 128 = 3968.
const size_t kCapacity[kLuaAllocClassCount] = {170, 127, 85, 63, 42, 31};

using test_support::printed;

size_t trackedBytes() { return Orvo::MemTracker::get()->getTotalMemoryAllocated(); }

// pageList[cls] is a singly linked list whose head is the newest page; the carving test reaches
// the older page through ->next.
int pageCount(LuaAllocator* a, int cls)
{
    int pages = 0;
    for (LuaMemPage* page = a->pageList[cls]; page != nullptr; page = page->next)
        ++pages;
    return pages;
}

// The class whose pages hold `block` at a block boundary; -1 when no page holds it.
int classOfBlock(LuaAllocator* a, const void* block)
{
    const char* at = static_cast<const char*>(block);
    for (int cls = 0; cls < kLuaAllocClassCount; ++cls) {
        for (LuaMemPage* page = a->pageList[cls]; page != nullptr; page = page->next) {
            const char* first = reinterpret_cast<const char*>(page) + sizeof(LuaMemPage);
            // The first page that contains the address decides: a block boundary gives the class,
            // and an offset inside a block gives -2, which matches no expected class.
            if (at >= first && at < reinterpret_cast<const char*>(page) + kLuaAllocPageSize)
                return (at - first) % sBlockSize[cls] == 0 ? cls : -2;
        }
    }
    return -1;
}

// lua_Alloc convention: a null pointer with new size n allocates, and new size 0 frees the block
// of the given old size.
void* allocate(LuaAllocator* a, size_t n) { return implLuaAlloc(a, nullptr, 0, n); }
void release(LuaAllocator* a, void* p, size_t n) { implLuaAlloc(a, p, n, 0); }

// fill writes (seed + 7i) mod 256 and holds checks the same pattern, so a block's bytes can be
// verified after moves and resizes.
void fill(void* p, size_t n, unsigned seed)
{
    for (size_t i = 0; i < n; ++i)
        static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(seed + i * 7);
}

bool holds(const void* p, size_t n, unsigned seed)
{
    for (size_t i = 0; i < n; ++i)
        if (static_cast<const unsigned char*>(p)[i] != static_cast<unsigned char>(seed + i * 7))
            return false;
    return true;
}

// Rebuilds trimLuaAlloc's report: one line per class visited, then the total at 4K per page; for
// example {1,0,0,0,0,0} with total 1 gives six class lines and "total memory: 4K".
std::string trimLines(const std::vector<int>& freedPerClass, int total)
{
    std::string lines;
    for (size_t cls = 0; cls < freedPerClass.size(); ++cls)
        lines += "LuaAlloc trim page: " + std::to_string(sBlockSize[cls]) + " -> " +
                 std::to_string(freedPerClass[cls]) + "\n";
    return lines + "LuaAlloc trim total page: " + std::to_string(total) +
           ", total memory: " + std::to_string(total * 4) + "K\n";
}

class LuaAllocTest : public testing::Test {
protected:
    void SetUp() override
    {
        before = trackedBytes();
        // sizeof(LuaAllocator) + 1 is the smallest pre-allocation accepted; the test near the end
        // shows sizeof itself refused.
        a = newLuaAlloc(sizeof(LuaAllocator) + 1);
        ASSERT_NE(a, nullptr);
    }
    void TearDown() override
    {
        // deleteLuaAlloc may print, and printed swallows that; then the tracked total must match,
        // so every page and tagged block has to come back.
        printed([&] { deleteLuaAlloc(a); });
        EXPECT_EQ(trackedBytes(), before) << "pages or blocks left behind";
    }

    size_t before = 0;
    LuaAllocator* a = nullptr;
};

}  // namespace

TEST_F(LuaAllocTest, RequestSizesPickTheSmallestClassThatHoldsThem)
{
    const struct {
        size_t bytes;
        int cls;     // -1: the tagged allocator
        bool exact;  // there, a block of exactly its size (on jemalloc)
    } cases[] = {{1, 0, false},     {24, 0, false},   {25, 1, false},   {32, 1, false},   {33, 2, false},
                 {48, 2, false},    {49, 3, false},   {64, 3, false},   {65, 4, false},   {96, 4, false},
                 {97, 5, false},    {128, 5, false},  {129, -1, false}, {4000, -1, false}, {256, -1, true},
                 {512, -1, true},   {4096, -1, true}, {65536, -1, true}};
    // A zero-byte request returns null.
    EXPECT_EQ(allocate(a, 0), nullptr);
    // Each boundary pair (24/25, 32/33, up to 128/129) lands one class up; past 128 the request
    // goes to the tagged allocator, where _getAllocSize reports the request size, while block
    // pointers report -1.
    for (const auto& c : cases) {
        void* p = allocate(a, c.bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(classOfBlock(a, p), c.cls) << c.bytes << " bytes";
        EXPECT_EQ(Orvo::MemTracker::get()->_getAllocSize(p), c.cls < 0 ? static_cast<int>(c.bytes) : -1)
            << c.bytes << " bytes";
#ifndef ORVO_ALLOC_LIBC
        // Outside ORVO_ALLOC_LIBC builds, the tagged allocation's real capacity equals the request
        // only for the sizes marked exact, the powers of two from 256.
        if (c.cls < 0) {
            EXPECT_EQ(Orvo::MemTracker::_liveCapacity(p) == c.bytes, c.exact) << c.bytes << " bytes";
        }
#endif
        fill(p, c.bytes, 3);
        release(a, p, c.bytes);
    }
}

TEST_F(LuaAllocTest, ResizesKeepTheBytesBothSizesShare)
{
    const struct {
        size_t from, to;
        bool samePointer;
    } cases[] = {
        {40, 48, true},  {40, 33, true},   {40, 49, false},  {49, 40, false}, {24, 1, true},
        {1, 25, false},  {100, 200, false}, {200, 100, false}, {129, 128, false}, {200, 3000, false},
        {3000, 129, false}, {128, 97, true}, {256, 512, false}, {512, 256, false}, {1024, 100, false},
        {100, 256, false}, {4096, 300, false},
    };
    for (const auto& c : cases) {
        void* p = allocate(a, c.from);
        fill(p, c.from, static_cast<unsigned>(c.from));
        // freeCount is read only for small blocks, because above 128 bytes classOfBlock gives -1,
        // which is not a valid index.
        size_t freeBefore = c.from <= 128 ? a->freeCount[classOfBlock(a, p)] : 0;
        void* q = implLuaAlloc(a, p, c.from, c.to);
        // The pointer stays only when both sizes share a class: 40 and 48 are class 2 but 49 is
        // class 3, and 128 to 97 stays in class 5, while 129 to 128 crosses from the tagged
        // allocator into a class.
        EXPECT_EQ(q == p, c.samePointer) << c.from << " -> " << c.to;
        EXPECT_TRUE(holds(q, std::min(c.from, c.to), static_cast<unsigned>(c.from))) << c.from << " -> " << c.to;
        // A block that leaves its class is pushed onto the head of that class's free list, raising
        // its count by one.
        if (c.from <= 128 && !c.samePointer) {
            int cls = classOfBlock(a, p);
            EXPECT_EQ(a->freeCount[cls], freeBefore + 1) << "the old block goes back to its class";
            EXPECT_EQ(a->freeList[cls], p);
        }
        release(a, q, c.to);
    }
}

TEST_F(LuaAllocTest, PagesHoldTheirClassCapacityAndFillTheFourKilobyteClass)
{
    for (int cls = 0; cls < kLuaAllocClassCount; ++cls) {
        std::vector<void*> blocks;
        // Allocates until a second page appears; the block that starts it is number capacity + 1.
        while (pageCount(a, cls) < 2)
            blocks.push_back(allocate(a, sBlockSize[cls]));
        EXPECT_EQ(blocks.size(), kCapacity[cls] + 1) << sBlockSize[cls];
        // MemTracker records each page at exactly 4096 bytes.
        EXPECT_EQ(Orvo::MemTracker::get()->_getAllocSize(a->pageList[cls]), 4096);
#ifndef ORVO_ALLOC_LIBC
        EXPECT_EQ(Orvo::MemTracker::_liveCapacity(a->pageList[cls]), 4096u);
#endif
        // The last block of the first page ends inside it; the page was handed out zero-filled.
        const char* firstPage = reinterpret_cast<const char*>(a->pageList[cls]->next);
        EXPECT_LE(static_cast<const char*>(blocks[kCapacity[cls] - 1]) + sBlockSize[cls], firstPage + kLuaAllocPageSize);
        const char* lastBlock = static_cast<const char*>(blocks.back());
        // The first block of the new page reads as zero, which shows pages are handed out
        // zero-filled.
        for (size_t i = 0; i < sBlockSize[cls]; ++i)
            ASSERT_EQ(lastBlock[i], 0);
        for (void* p : blocks)
            release(a, p, sBlockSize[cls]);
    }
}

TEST_F(LuaAllocTest, TrimFreesCompletelyFreePagesAndResetsTheCarvingPosition)
{
    std::vector<void*> blocks;
    // 171 blocks of 24 bytes: the first page's 170 plus one that opens a second page.
    for (size_t i = 0; i < kCapacity[0] + 1; ++i)
        blocks.push_back(allocate(a, 24));
    for (size_t i = 0; i < kCapacity[0]; ++i)
        release(a, blocks[i], 24);  // the whole first page; the second page keeps one live block
    fill(blocks.back(), 24, 9);

    // Only the fully free first page goes, and its 170 free nodes go with it, leaving freeCount 0
    // and an empty list while the live block keeps its bytes.
    EXPECT_EQ(printed([&] { trimLuaAlloc(a, 0); }), trimLines({1, 0, 0, 0, 0, 0}, 1));
    EXPECT_EQ(pageCount(a, 0), 1);
    EXPECT_EQ(a->freeCount[0], 0u);
    EXPECT_EQ(a->freeList[0], nullptr);
    EXPECT_TRUE(holds(blocks.back(), 24, 9));

    // Freeing the last block empties the page being carved: it goes too, and carving restarts.
    release(a, blocks.back(), 24);
    LuaFreeNode* freed = a->freeList[0];
    // A freed block becomes a free node carrying the 8 bytes of sFreeMarks.
    EXPECT_EQ(memcmp(freed->marks, sFreeMarks, 8), 0);
    printed([&] { trimLuaAlloc(a, 0); });
    EXPECT_EQ(pageCount(a, 0), 1) << "a page with uncarved room is never completely free";

    // The dump lists free blocks per class, pages per class, then page memory: one free 24-byte
    // block on one page, 4K.
    EXPECT_EQ(printed([&] { dumpLuaAlloc(a); }),
              "LuaAlloc block: 24 -> 1\nLuaAlloc block: 32 -> 0\nLuaAlloc block: 48 -> 0\n"
              "LuaAlloc block: 64 -> 0\nLuaAlloc block: 96 -> 0\nLuaAlloc block: 128 -> 0\n"
              "LuaAlloc page: 24 -> 1\nLuaAlloc page: 32 -> 0\nLuaAlloc page: 48 -> 0\n"
              "LuaAlloc page: 64 -> 0\nLuaAlloc page: 96 -> 0\nLuaAlloc page: 128 -> 0\n"
              "LuaAlloc alloc: 4K\n");

    // A page carved to its end and freed whole: the class must not carve from it afterwards.
    std::vector<void*> full;
    // 31 blocks of 128 bytes exactly fill one page, so carving has reached its end when the page
    // is freed whole.
    for (size_t i = 0; i < kCapacity[5]; ++i)
        full.push_back(allocate(a, 128));
    for (void* p : full)
        release(a, p, 128);
    EXPECT_EQ(printed([&] { trimLuaAlloc(a, 0); }), trimLines({0, 0, 0, 0, 0, 1}, 1));
    // ptr and end are cleared along with the page, so the next 128-byte request starts a fresh
    // page instead of carving from released memory.
    EXPECT_EQ(a->ptrList[5].ptr, nullptr);
    EXPECT_EQ(a->ptrList[5].end, nullptr);
    void* again = allocate(a, 128);
    EXPECT_EQ(classOfBlock(a, again), 5);
    release(a, again, 128);
}

TEST_F(LuaAllocTest, TrimKeepsAPageWhoseOnlyLiveBlockCarriesTheFreeMark)
{
    std::vector<void*> blocks;
    // 127 blocks of 32 bytes fill one page exactly.
    for (size_t i = 0; i < kCapacity[1]; ++i)
        blocks.push_back(allocate(a, 32));
    // The live block looks exactly like a free node: links and mark.
    LuaFreeNode lookalike = {nullptr, nullptr, {}};
    memcpy(lookalike.marks, sFreeMarks, 8);
    memcpy(blocks[5], &lookalike, sizeof(lookalike));
    for (size_t i = 0; i < blocks.size(); ++i)
        if (i != 5)
            release(a, blocks[i], 32);

    // 126 free blocks plus one live lookalike: trim must not take the mark alone as proof the page
    // is completely free, so it frees nothing and leaves the live block's bytes as written.
    EXPECT_EQ(printed([&] { trimLuaAlloc(a, 0); }), trimLines({0, 0, 0, 0, 0, 0}, 0));
    EXPECT_EQ(pageCount(a, 1), 1);
    EXPECT_EQ(memcmp(blocks[5], &lookalike, sizeof(lookalike)), 0);
    release(a, blocks[5], 32);
}

TEST_F(LuaAllocTest, TrimStopsAtMaxPage)
{
    std::vector<void*> small, medium;
    // 20-byte requests fall in class 0, and 340 of them fill two pages; 63 blocks of 64 bytes fill
    // one class-3 page.
    for (size_t i = 0; i < 2 * kCapacity[0]; ++i)
        small.push_back(allocate(a, 20));
    for (size_t i = 0; i < kCapacity[3]; ++i)
        medium.push_back(allocate(a, 64));
    for (void* p : small)
        release(a, p, 20);
    for (void* p : medium)
        release(a, p, 64);

    // maxPage 1 stops after the first page freed, so only the 24-byte line appears and the other
    // page keeps its 170 free blocks. With 2, the call frees that page and the 64-byte one, and
    // the report ends at class 3, where it stopped.
    EXPECT_EQ(printed([&] { trimLuaAlloc(a, 1); }), trimLines({1}, 1));
    EXPECT_EQ(pageCount(a, 0), 1);
    EXPECT_EQ(a->freeCount[0], kCapacity[0]);
    EXPECT_EQ(printed([&] { trimLuaAlloc(a, 2); }), trimLines({1, 0, 0, 1}, 2));
    EXPECT_EQ(pageCount(a, 3), 0);
    EXPECT_EQ(a->freeCount[3], 0u);
}

TEST_F(LuaAllocTest, IdleCheckTrimsAboveTheThresholdOncePerPeriod)
{
    // checkTrimTime is set when the allocator is created, so it is rebuilt under UNIXTIME 1000,
    // giving 1600.
    UNIXTIME.store(1000);
    printed([&] { deleteLuaAlloc(a); });
    a = newLuaAlloc(sizeof(LuaAllocator) + 1);
    EXPECT_EQ(a->checkTrimTime, 1600);

    const size_t threshold = 163840;
    // The probes below take an 8-byte block from its free list: no page is started, so no growth weighs
    // the free blocks and only the idle check may trim them.
    release(a, allocate(a, 8), 8);
    std::vector<void*> blocks;
    // 163841 blocks of 64 bytes, all freed but the last, leave exactly 163840 free.
    for (size_t i = 0; i <= threshold; ++i)
        blocks.push_back(allocate(a, 64));
    for (size_t i = 0; i < threshold; ++i)
        release(a, blocks[i], 64);

    void* probe = nullptr;
    UNIXTIME.store(1600);
    // At 1600 the check time has not passed, so nothing runs.
    EXPECT_EQ(printed([&] { probe = allocate(a, 8); }), "") << "not past the check time yet";
    release(a, probe, 8);
    UNIXTIME.store(1601);
    // At 1601 the time has passed, but 163840 free blocks is not above the threshold, so nothing
    // is trimmed; the check still moves the next one to 1601 + 600 = 2201.
    EXPECT_EQ(printed([&] { probe = allocate(a, 8); }), "") << "exactly at the threshold";
    release(a, probe, 8);
    EXPECT_EQ(a->checkTrimTime, 2201);

    release(a, blocks.back(), 64);
    UNIXTIME.store(2202);
    // Every page but the one still being carved is completely free.
    const int pages = static_cast<int>((threshold + 1) / kCapacity[3]);
    const size_t carved = (threshold + 1) % kCapacity[3];
    EXPECT_EQ(printed([&] { probe = allocate(a, 8); }),
              "Auto trim lua alloc, block 64 count: 163841\n" + trimLines({0, 0, 0, pages, 0, 0}, pages));
    EXPECT_EQ(a->freeCount[3], carved);
    EXPECT_EQ(pageCount(a, 3), 1);
    release(a, probe, 8);
    // UNIXTIME is shared, so it is put back for later tests.
    UNIXTIME.store(0);
}

// Memory freed in one class serves the next burst elsewhere: once the free blocks weigh at least
// 1 MiB, growth by 256 KiB (large blocks here) gives the completely free pages back to the heap.
TEST_F(LuaAllocTest, GrowthGivesBackThePagesOfFreeBlocks)
{
    const struct {
        int cls;
        size_t freedBytes;
        bool givenBack;
    } cases[] = {{3, 2 << 20, true}, {1, 512 << 10, false}};
    for (const auto& c : cases) {
        // Class 3 frees 2 MiB as 32768 blocks of 64 bytes, at least 1 MiB; class 1 frees 512 KiB
        // as 16384 blocks of 32 bytes, below it.
        const size_t count = c.freedBytes / sBlockSize[c.cls];
        std::vector<void*> blocks;
        for (size_t i = 0; i < count; ++i)
            blocks.push_back(allocate(a, sBlockSize[c.cls]));
        for (void* p : blocks)
            release(a, p, sBlockSize[c.cls]);
        const int pages = pageCount(a, c.cls);

        std::vector<void*> growth;
        // Allocates 16 KiB blocks until the class loses a page or 17 of them (272 KiB) exceed 256
        // KiB plus one block.
        EXPECT_EQ(printed([&] {
                      while (growth.size() * 16384 < (256 << 10) + 16384 && pageCount(a, c.cls) == pages)
                          growth.push_back(allocate(a, 16384));
                  }),
                  "")
            << "a relief trim prints nothing";
        if (c.givenBack) {
            EXPECT_EQ(pageCount(a, c.cls), 1) << "only the page being carved stays";
            // 32768 = 520 × 63 + 8, so the 8 free blocks on the page still being carved remain.
            EXPECT_EQ(a->freeCount[c.cls], count % kCapacity[c.cls]);
        } else {
            EXPECT_EQ(pageCount(a, c.cls), pages) << "too little to give back";
            EXPECT_EQ(a->freeCount[c.cls], count);
        }
        for (void* p : growth)
            release(a, p, 16384);
    }
}

TEST_F(LuaAllocTest, LuaStateRunsOnItAndLeavesNothingBehind)
{
    lua_State* L = lua_newstate(implLuaAlloc, a);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    // Tables whose second slot holds the free mark bytes, live across trims while neighbours die.
    const char* workload = R"(
        local MARK = 0x513E1F82589ED76B
        keep = {}
        for round = 1, 3 do
          local garbage = {}
          for i = 1, 20000 do
            garbage[i] = {1, MARK}
            if i % 97 == 0 then keep[#keep + 1] = garbage[i] end
            garbage[-i] = ("s%d"):rep(i % 9) .. i
            local n = i
            garbage[i + 0.5] = function() return n end
          end
          garbage = nil
          collectgarbage()
          trim()
        end
        for _, t in ipairs(keep) do
          assert(t[1] == 1 and t[2] == MARK, "a live table lost its contents")
        end
        local parts = {}
        for i = 1, 5000 do parts[i] = string.rep("x", i % 300) end
        return #table.concat(parts)
    )";
    // The trim closure takes the allocator as an upvalue, so the script can trim between rounds
    // while the kept tables live in pages whose neighbours died.
    lua_pushlightuserdata(L, a);
    lua_pushcclosure(L, [](lua_State* S) {
        printed([&] { trimLuaAlloc(static_cast<LuaAllocator*>(lua_touserdata(S, lua_upvalueindex(1))), 0); });
        return 0;
    }, 1);
    lua_setglobal(L, "trim");
    // The closing concatenation of strings up to 299 bytes spans every class and the tagged
    // allocator; lua_close followed by TearDown then requires every byte back.
    ASSERT_EQ(luaL_dostring(L, workload), LUA_OK) << lua_tostring(L, -1);
    EXPECT_GT(lua_tointeger(L, -1), 0);
    lua_close(L);
}

TEST_F(LuaAllocTest, RandomRequestsMatchTheTaggedAllocator)
{
    struct Pair {
        void* ours;
        void* reference;
        size_t size;
        unsigned seed;
    };
    // A fixed seed makes a failing step reproducible.
    std::mt19937 random(20170719);
    std::vector<Pair> live;
    auto randomSize = [&] {
        unsigned pick = random() % 10;
        // Eight picks in ten are below 140 bytes, around the class limits and the 128-byte
        // boundary; the rest reach up to 1999, and 0 is possible.
        return pick < 8 ? random() % 140 : random() % 2000;
    };
    for (int step = 0; step < 200000; ++step) {
        unsigned op = random() % 3;
        if (op == 0 || live.empty()) {
            size_t n = randomSize();
            // The same request goes to both allocators; a zero-byte request gives null from both
            // and is skipped.
            Pair p = {allocate(a, n), implStdLuaAlloc(nullptr, nullptr, 0, n), n, static_cast<unsigned>(random())};
            ASSERT_EQ(p.ours == nullptr, p.reference == nullptr);
            if (p.ours == nullptr)
                continue;
            fill(p.ours, n, p.seed);
            fill(p.reference, n, p.seed);
            live.push_back(p);
        } else {
            size_t index = random() % live.size();
            Pair& p = live[index];
            ASSERT_EQ(memcmp(p.ours, p.reference, p.size), 0) << "step " << step;
            // op 1 frees; op 2 resizes to a random size, which can also be 0 and then frees.
            size_t n = op == 1 ? 0 : randomSize();
            p.ours = implLuaAlloc(a, p.ours, p.size, n);
            p.reference = implStdLuaAlloc(nullptr, p.reference, p.size, n);
            ASSERT_EQ(p.ours == nullptr, p.reference == nullptr);
            if (n == 0) {
                // Swaps in the last entry and pops, since the order of live pairs does not matter.
                live[index] = live.back();
                live.pop_back();
                continue;
            }
            // After a resize, both blocks must hold the old bytes up to the smaller size, and both
            // then get a new pattern.
            ASSERT_EQ(memcmp(p.ours, p.reference, std::min(p.size, n)), 0) << "step " << step;
            p.size = n;
            p.seed = static_cast<unsigned>(random());
            fill(p.ours, n, p.seed);
            fill(p.reference, n, p.seed);
        }
    }
    for (Pair& p : live) {
        ASSERT_TRUE(holds(p.ours, p.size, p.seed));
        implLuaAlloc(a, p.ours, p.size, 0);
        implStdLuaAlloc(nullptr, p.reference, p.size, 0);
    }
}

TEST(LuaAlloc, TooSmallAPreAllocationIsRefused)
{
    // The assertion text goes to standard error, captured here to check it; newLuaAlloc returns
    // null.
    testing::internal::CaptureStderr();
    LuaAllocator* a = newLuaAlloc(sizeof(LuaAllocator));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, nullptr);
    EXPECT_NE(err.find("ASSERTION FAILED:\n  preAllocSize > sizeof(struct LuaAllocator)\n"), std::string::npos) << err;
    // implStdLuaAlloc with a null user pointer, as the random test also calls it, gives null for a
    // zero-byte request.
    EXPECT_EQ(implStdLuaAlloc(nullptr, nullptr, 0, 0), nullptr);
}

// A limit refuses exactly the growth beyond it, on both allocators: the refused request returns null
// and changes neither the count nor (for LuaAllocator) its pages and free lists; shrinking and freeing
// always pass; a request that fits passes and is counted at the size Lua asked for.
TEST_F(LuaAllocTest, ALimitRefusesOnlyGrowthBeyondIt)
{
    // Starts with nothing live and no limit.
    LuaMemoryLimit stdMemory = {0, kNoLuaMemoryLimit};
    struct Allocator {
        const char* name;
        lua_Alloc function;
        void* ud;
        LuaMemoryLimit* memory;
    } allocators[] = {
        {"implLuaAlloc", implLuaAlloc, a, &a->memory},
        {"implStdLuaAlloc", implStdLuaAlloc, &stdMemory, &stdMemory},
    };
    for (const Allocator& x : allocators) {
        *x.memory = LuaMemoryLimit{0, 1000};
        // For a new object Lua passes its type in the old-size argument; live counts only the 40
        // bytes requested.
        void* small = x.function(x.ud, nullptr, LUA_TTABLE, 40);  // a type tag as the old size
        ASSERT_NE(small, nullptr) << x.name;
        EXPECT_EQ(x.memory->live, 40u) << x.name;
        size_t freeBlocks[kLuaAllocClassCount];
        // Snapshot of a's free counts and page list, compared after the refused requests; for
        // implStdLuaAlloc it shows a is untouched.
        memcpy(freeBlocks, a->freeCount, sizeof(freeBlocks));
        LuaMemPage* pages[kLuaAllocClassCount];
        memcpy(pages, a->pageList, sizeof(pages));

        EXPECT_EQ(x.function(x.ud, nullptr, LUA_TSTRING, 961), nullptr) << x.name << ": 40 + 961 > 1000";
        // Growing the 40-byte block to 1001 would make live 1001, refused just like the new
        // 961-byte request.
        EXPECT_EQ(x.function(x.ud, small, 40, 1001), nullptr) << x.name << ": resize beyond the limit";
        EXPECT_EQ(x.memory->live, 40u) << x.name;
        EXPECT_EQ(memcmp(freeBlocks, a->freeCount, sizeof(freeBlocks)), 0) << x.name;
        EXPECT_EQ(memcmp(pages, a->pageList, sizeof(pages)), 0) << x.name;

        // 40 + 960 = 1000 is accepted, so the limit is inclusive.
        void* big = x.function(x.ud, nullptr, LUA_TSTRING, 960);
        ASSERT_NE(big, nullptr) << x.name << ": exactly up to the limit";
        EXPECT_EQ(x.memory->live, 1000u) << x.name;
        x.memory->limit = 100;  // lowered below what is held
        EXPECT_EQ(x.function(x.ud, nullptr, LUA_TSTRING, 1), nullptr) << x.name;
        // Shrinking 960 to 500 passes even though live 1000 exceeds the new limit of 100; live
        // becomes 40 + 500 = 540.
        big = x.function(x.ud, big, 960, 500);
        ASSERT_NE(big, nullptr) << x.name << ": shrinking passes above the limit";
        EXPECT_EQ(x.memory->live, 540u) << x.name;
        // Frees return null and subtract their sizes, so live ends at 0.
        EXPECT_EQ(x.function(x.ud, big, 500, 0), nullptr);
        EXPECT_EQ(x.function(x.ud, small, 40, 0), nullptr);
        EXPECT_EQ(x.memory->live, 0u) << x.name;
        *x.memory = LuaMemoryLimit{0, kNoLuaMemoryLimit};
    }
}

// Through a state: setLuaMemoryLimit starts from Lua's own count, a script request beyond the limit
// is the error "not enough memory", and the state goes on, also on the wrapper around Lua's own.
TEST_F(LuaAllocTest, AStateUnderALimitGetsAScriptError)
{
    LuaMemoryLimit stdMemory = {0, kNoLuaMemoryLimit};
    // Only the third state uses wrapper; it is declared outside the loop so it lives past that
    // state's lua_close.
    LuaLimitedAlloc wrapper;
    for (int kind = 0; kind < 3; ++kind) {
        lua_State* L = kind == 0 ? lua_newstate(implLuaAlloc, a)
                     : kind == 1 ? lua_newstate(implStdLuaAlloc, &stdMemory)
                                 : luaL_newstate();
        ASSERT_NE(L, nullptr);
        // setLuaMemoryLimit returns false on the plain state; after limitLuaAlloc installs
        // wrapper, the same call succeeds.
        if (kind == 2) {
            EXPECT_FALSE(setLuaMemoryLimit(L, 1 << 20)) << "Lua's own allocator takes no limit by itself";
            limitLuaAlloc(L, &wrapper);
        }
        luaL_openlibs(L);
        // The limit is taken after luaL_openlibs, 1 MiB above what the libraries already hold, so
        // a 2 MiB string cannot fit while a 1000-byte one can.
        ASSERT_TRUE(setLuaMemoryLimit(L, luaMemoryInUse(L) + (1 << 20)));
        EXPECT_EQ(luaMemoryLimit(L), luaMemoryInUse(L) + (1 << 20));
        ASSERT_EQ(luaL_dostring(L, R"(
            local ok, message = pcall(string.rep, "x", 2 << 20)
            assert(not ok and message:find("not enough memory"), tostring(message))
            return #string.rep("y", 1000)
        )"), LUA_OK) << kind << ": " << lua_tostring(L, -1);
        EXPECT_EQ(lua_tointeger(L, -1), 1000);
        // With the limit lifted, the same 2 MiB request succeeds, showing the earlier failure came
        // from the limit.
        ASSERT_TRUE(setLuaMemoryLimit(L, kNoLuaMemoryLimit));
        EXPECT_EQ(luaL_dostring(L, "return #string.rep('x', 2 << 20)"), LUA_OK) << kind;
        lua_close(L);
    }
}
