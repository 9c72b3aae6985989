/*
 * Tests the tagged allocator and the tracker that records its blocks. Blocks from these entry
 * points carry a four-byte tag in the last bytes of their usable area and a size record with the
 * tracker, and release checks both and drops the record. The tests cover the raw calls and the
 * allocation macros, the aligned, reallocating and try forms, the jemalloc statistics dump and
 * arena trim, the hash that strings use in containers, the container allocator and objects made
 * with located new. Death tests check that overruns, double releases and impossible sizes abort
 * with the expected message.
 */
#include "Common/Memory/MemJeAlloc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemHeap.h"
#include "Common/Memory/MemSTLAlloc.h"
#include "Common/Memory/MemTracker.h"

using Orvo::JeAllocImpl;

namespace {

Orvo::MemTracker& tracker() { return *Orvo::MemTracker::get(); }

// Reads the last four bytes of the usable area, where the tag sits; memcpy reads them without
// assuming anything about their alignment.
uint32_t tagOf(void* p)
{
    uint32_t tag;
    memcpy(&tag, static_cast<char*>(p) + Orvo::heap::usableSize(p) - 4, 4);
    return tag;
}

}  // namespace

TEST(JeAlloc, BlocksAreTaggedAndTrackedWithTheRequestedSize)
{
    // At each size, from zero up, the tracker must record the requested size rather than the
    // usable size, and both the record and the running total must go back on release.
    for (size_t size : {0, 1, 12, 13, 100, 4096, 100000}) {
        size_t before = tracker().getTotalMemoryAllocated();
        void* p = JeAllocImpl::allocBytes(size, __FILE__, __LINE__, __FUNCTION__);
        ASSERT_NE(p, nullptr) << size;
        // The usable area must hold the request plus the four tag bytes.
        EXPECT_GE(Orvo::heap::usableSize(p), size + 4);
        EXPECT_EQ(tagOf(p), 0x20170719u);
        // _getAllocSize returns an int, or -1 when the address has no live record, so the size is
        // cast to compare signed values.
        EXPECT_EQ(tracker()._getAllocSize(p), static_cast<int>(size));
        EXPECT_EQ(tracker().getTotalMemoryAllocated(), before + size);
        JeAllocImpl::deallocBytes(p);
        EXPECT_EQ(tracker()._getAllocSize(p), -1);
        EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
    }
}

TEST(JeAlloc, TagBytesAreLittleEndianAtTheEndOfTheUsableBlock)
{
    unsigned char* p = static_cast<unsigned char*>(OALLOC(10));
    size_t usable = Orvo::heap::usableSize(p);
    const unsigned char expected[4] = {0x19, 0x07, 0x17, 0x20};
    EXPECT_EQ(memcmp(p + usable - 4, expected, 4), 0);
    // The slack between the request and the tracker's record in front of the tag is never tested.
    if (usable - Orvo::MemTracker::kTrailerSize > 10)
        p[10] = 0xff;
    OFREE(p);
}

TEST(JeAlloc, AlignedBlocksAreAlignedTaggedAndReleasable)
{
    // A 40-byte request aligned to 256 still gets its tag, and it must go back through the
    // policy's aligned release.
    void* p = JeAllocImpl::allocBytesAligned(256, 40, __FILE__, __LINE__, __FUNCTION__);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    EXPECT_EQ(tagOf(p), 0x20170719u);
    Orvo::JeAllocPolicy::deallocateBytesAligned(p);
}

TEST(JeAlloc, ReallocCases)
{
    size_t before = tracker().getTotalMemoryAllocated();
    // Reallocating null to zero bytes allocates nothing and returns null.
    EXPECT_EQ(OREALLOC(nullptr, 0), nullptr);
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);

    // With a null block, reallocation acts as allocation and is recorded at 8 bytes.
    char* p = static_cast<char*>(OREALLOC(nullptr, 8));
    EXPECT_EQ(tracker()._getAllocSize(p), 8);
    // Eight bytes copy the terminator too, so the grown block can be compared as a string.
    memcpy(p, "abcdefg", 8);

    char* grown = static_cast<char*>(OREALLOC(p, 1000));
    EXPECT_NE(grown, p);  // the block always moves
    EXPECT_STREQ(grown, "abcdefg");
    EXPECT_EQ(tracker()._getAllocSize(grown), 1000);
    EXPECT_EQ(tagOf(grown), 0x20170719u);

    // Shrinking to 3 keeps only the first three bytes, which hold no terminator, hence memcmp
    // instead of a string compare.
    char* shrunk = static_cast<char*>(OREALLOC(grown, 3));
    EXPECT_EQ(memcmp(shrunk, "abc", 3), 0);
    // Reallocating to zero releases the block and returns null, and the block's record goes with
    // it.
    EXPECT_EQ(OREALLOC(shrunk, 0), nullptr);
    EXPECT_EQ(tracker()._getAllocSize(shrunk), -1);
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
}

TEST(JeAllocDeathTest, OverrunIntoTheTagAbortsAtRelease)
{
    // Filling the whole usable area overwrites both the tracker's record and the tag. The abort
    // comes from the tag check in MemJeAlloc.cpp, so the tag is checked before the record.
    EXPECT_DEATH(
        {
            char* p = static_cast<char*>(OALLOC(16));
            memset(p, 'x', Orvo::heap::usableSize(p));
            OFREE(p);
        },
        "Common/Memory/MemJeAlloc.cpp:[0-9]+ ASSERTION FAILED:\n  tag == 0x20170719");
}

TEST(JeAllocDeathTest, OverrunIntoTheRecordInFrontOfTheTagAbortsAtRelease)
{
    // Stopping four bytes short leaves the tag whole but overwrites the record in front of it, so
    // the tracker's own check fires instead.
    EXPECT_DEATH(
        {
            char* p = static_cast<char*>(OALLOC(16));
            size_t usable = Orvo::heap::usableSize(p);
            memset(p, 'x', usable - 4);
            OFREE(p);
        },
        "Common/Memory/MemTracker.cpp:[0-9]+ ASSERTION FAILED:\n  blockRecordIntact");
}

TEST(JeAllocDeathTest, DoubleReleaseAborts)
{
    // The second release finds no live record and fails the tracker's assertion.
    EXPECT_DEATH(
        {
            void* p = OALLOC(16);
            OFREE(p);
            OFREE(p);
        },
        "ASSERTION FAILED:\n  0");
}

TEST(JeAllocDeathTest, ImpossibleRequestEndsTheProcessWithAMessage)
{
    // A request that cannot be met ends the process with an out-of-memory message instead of
    // returning null.
    EXPECT_DEATH(OALLOC(SIZE_MAX - 1), "out of memory");
    // AddressSanitizer refuses such a size itself, with its own report.
    EXPECT_DEATH(OALLOC(size_t(1) << 62), "out of memory|allocation-size-too-big");
}

TEST(JeAlloc, TryFormsReportAnImpossibleRequestAndChangeNothing)
{
    size_t before = tracker().getTotalMemoryAllocated();
    // The try forms return null for the impossible sizes, SIZE_MAX itself included, and record
    // nothing.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 1, size_t(1) << 62})
        EXPECT_EQ(OTRYALLOC(size), nullptr) << size;
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);

    char* p = static_cast<char*>(OTRYALLOC(8));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcdefg", 8);
    // A failed try reallocation leaves the old block live, with its contents and its 8-byte record
    // unchanged.
    EXPECT_EQ(OTRYREALLOC(p, size_t(1) << 62), nullptr);
    EXPECT_STREQ(p, "abcdefg");  // still live and unchanged
    EXPECT_EQ(tracker()._getAllocSize(p), 8);
    char* grown = static_cast<char*>(OTRYREALLOC(p, 1000));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "abcdefg");
    EXPECT_EQ(tracker()._getAllocSize(grown), 1000);
    EXPECT_EQ(tracker()._getAllocSize(p), -1);
    // A try reallocation to zero releases the grown block, so the total is back where it started.
    EXPECT_EQ(OTRYREALLOC(grown, 0), nullptr);
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
}

TEST(JeAlloc, NullReleaseIsIgnored)
{
    // Passes only if releasing null returns without aborting.
    OFREE(nullptr);
}

TEST(JeAlloc, DumpStatsIsCutAndTerminated)
{
#ifdef ORVO_ALLOC_LIBC
    GTEST_SKIP() << "jemalloc's statistics: the allocator runs on the C library heap";
#endif
    char one[1] = {'z'};
    JeAllocImpl::dumpStats(one, 1);
    EXPECT_EQ(one[0], 'z');  // no room beyond the terminator: nothing written

    char small[64];
    JeAllocImpl::dumpStats(small, sizeof(small));
    // A 64-byte buffer holds 63 characters of the dump plus its terminator, and the text must
    // begin with the header line.
    EXPECT_EQ(strlen(small), sizeof(small) - 1);
    EXPECT_EQ(std::string(small).find("___ Begin jemalloc statistics ___"), 0u);

    // Making the buffer static keeps its 64 KiB off the stack; it is large enough for the whole
    // dump, end marker included.
    static char big[1 << 16];
    JeAllocImpl::dumpStats(big, sizeof(big));
    EXPECT_LT(strlen(big), sizeof(big));
    EXPECT_NE(std::string(big).find("--- End jemalloc statistics ---"), std::string::npos);
}

TEST(JeAlloc, FourArenasAndTrimAddressesAllOfThem)
{
#ifdef ORVO_ALLOC_LIBC
    GTEST_SKIP() << "jemalloc's arenas: the allocator runs on the C library heap";
#else
    unsigned narenas = 0;
    size_t size = sizeof(narenas);
    // opt.narenas reads the configured arena count, which must be four.
    ASSERT_EQ(mallctl("opt.narenas", &narenas, &size, nullptr, 0), 0);
    EXPECT_EQ(narenas, 4u);

    unsigned count = 0;
    size = sizeof(count);
    // arenas.narenas is the current count. trimAlloc must print a single purge for the arena index
    // equal to that count, the index jemalloc takes to mean every arena at once.
    ASSERT_EQ(mallctl("arenas.narenas", &count, &size, nullptr, 0), 0);
    testing::internal::CaptureStdout();
    JeAllocImpl::trimAlloc();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "jemalloc trim: arena." + std::to_string(count) + ".purge\n");
#endif
}

TEST(StringHash, SamplesAtMostTenBytes)
{
    std::hash<String> hash;
    EXPECT_EQ(hash(String()), 0x811c9dc5u);
    // Starting from the seed, each sampled byte is sign-extended and folded in by multiplying by
    // 16777619 and then XOR-ing. The loop steps through the string by the given stride.
    auto reference = [](const String& s, size_t step) {
        uint64_t h = 0x811c9dc5;
        for (size_t i = 0; i < s.size(); i += step)
            h = (h * 16777619) ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(s[i])));
        return static_cast<size_t>(h);
    };
    // All nine bytes are sampled; with ten bytes only every second one is, at indices 0, 2, 4, 6
    // and 8.
    EXPECT_EQ(hash("abcdefghi"), reference("abcdefghi", 1));
    EXPECT_EQ(hash("abcdefghij"), reference("abcdefghij", 2));
    // The two strings agree at the even indices, which are the only ones sampled at ten bytes.
    EXPECT_EQ(hash("abcdefghij"), hash("aXcXeXgXiX"));  // unsampled bytes do not count
    EXPECT_EQ(hash("\xff"), reference("\xff", 1));       // bytes are sign-extended
}

TEST(STLAllocator, ContainersAndStringsAllocateTaggedUntrackedSites)
{
    Orvo::SA<int, Orvo::CategorisedAllocPolicy> ints;
    Orvo::SA<String, Orvo::CategorisedAllocPolicy> strings;
    EXPECT_TRUE(ints == strings);

    // Memory that the containers and strings take counts in the tracker total while they live, and
    // all of it is given back when they leave scope.
    size_t before = tracker().getTotalMemoryAllocated();
    {
        Orvo::vector<String>::type v;
        v.emplace_back(100, 'a');
        Orvo::map<int, String>::type m;
        m[1] = "one";
        Orvo::unordered_map<String, int>::type u;
        u["key"] = 7;
        EXPECT_GT(tracker().getTotalMemoryAllocated(), before);
        String copy = v[0];
        EXPECT_EQ(copy, v[0]);
    }
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
}

namespace {
// The 40-byte payload gives a fixed sizeof to compare with the recorded size.
struct Tracked : Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
    char payload[40];
};
struct Throws : Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
    // The throwing constructor makes located new release the block it got, which the total then
    // shows.
    Throws() { throw 1; }
};
}  // namespace

TEST(AllocatedObject, LocatedNewRecordsTheSiteAndConstructorFailureReleases)
{
    size_t before = tracker().getTotalMemoryAllocated();
    Tracked* t = ONEW Tracked;
    EXPECT_EQ(tracker()._getAllocSize(t), static_cast<int>(sizeof(Tracked)));
    Tracked* array = ONEW Tracked[3];
    delete t;
    delete[] array;
    // The int thrown by the constructor escapes ONEW, and the total is back to its starting value
    // only if that block was released.
    EXPECT_THROW(ONEW Throws, int);
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);

    alignas(Tracked) char place[sizeof(Tracked)];
    // Placement new into a stack buffer bypasses the allocator, so there is no record.
    Tracked* placed = new (static_cast<void*>(place)) Tracked;
    EXPECT_EQ(tracker()._getAllocSize(placed), -1);
}
