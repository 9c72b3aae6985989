/*
 * Tests the memory tracker: its size record per block and running total, the leak report it writes
 * at exit, its per-file dump, and the checks it makes on release. Tests that need the exit report
 * run their body in a forked child. The child's standard output comes back through a pipe, and its
 * working directory is a fresh temporary one, so the MemoryLeaks.log it leaves can be read
 * afterwards. Other tests allocate and release across several threads, some of which have exited,
 * and check that the total returns to its starting value. Exact blocks, served on jemalloc with no
 * spare bytes and no tag, and death tests for double and stray releases complete the set.
 */
#include "Common/Memory/MemTracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/Memory/MemHeap.h"
#include "Common/Memory/MemJeAlloc.h"
#include "tests/support/Files.h"

using Orvo::JeAllocImpl;
using Orvo::MemTracker;

namespace {

MemTracker& tracker() { return *MemTracker::get(); }

// Takes the call site as arguments, so each test can give a block a chosen file, line and
// function, or null ones.
void* allocAt(size_t size, const char* file, int line, const char* func)
{
    return JeAllocImpl::allocBytes(size, file, line, func);
}

// status is the waitpid status word; out and log are compared with the expected exit report.
struct ChildRun {
    int status;
    std::string out;  // standard output, the exit report included
    std::string log;  // MemoryLeaks.log
};

// Runs `body` in a child process in a fresh directory and lets it exit normally, so that the tracker's
// exit report runs as in any program.
ChildRun runChild(const std::function<void()>& body)
{
    // The temporary directory gives each child its own MemoryLeaks.log.
    test_support::TempDir dir("memtracker");
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    // Flushing before fork keeps output still buffered in the parent from being written a second
    // time by the child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // The child's standard output goes into the write end of the pipe.
        dup2(pipeFds[1], 1);
        // Running in the temporary directory puts the log there, and exit code 99 marks a failed
        // chdir.
        if (chdir(dir.path().c_str()) != 0)
            _exit(99);
        body();
        // exit rather than _exit, so the exit handlers run and the buffered output is flushed into
        // the pipe.
        exit(0);
    }
    // The parent closes its write end; otherwise read would never see end of file once the child
    // is gone.
    close(pipeFds[1]);
    ChildRun run;
    char buffer[65536];
    // The pipe is drained before waitpid, so a child that writes more than the pipe holds cannot
    // block forever.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;)
        run.out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    waitpid(pid, &run.status, 0);
    // The log is read after the child has exited, when it is complete.
    run.log = test_support::readFile(dir / "MemoryLeaks.log");
    return run;
}

// rfind from position 0 can match only at the start of the text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(MemTracker, NoLeaksReportGoesToStdoutAndTheLogFile)
{
    // One block made and released leaves nothing to report, and the child exits with status 0.
    ChildRun run = runChild([] { JeAllocImpl::deallocBytes(allocAt(10, "a.cpp", 1, "f")); });
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(startsWith(run.out, "Orvo Memory: No memory leaks.\n")) << run.out;
    EXPECT_TRUE(startsWith(run.log, "Orvo Memory: No memory leaks.\n")) << run.log;
}

// With the statistics kept off the console, standard output is the report alone (the verdict, or the
// leak list) and the log file holds it followed by the statistics; by default both hold the same.
TEST(MemTracker, StatisticsCanStayInTheLogFile)
{
    const struct {
        bool leak;
        const char* report;
    } cases[] = {
        {false, "Orvo Memory: No memory leaks.\n"},
        {true, "Orvo Memory: Detected memory leaks !!!\nOrvo Memory: (1) Allocation(s) with total 24 bytes.\n"
               "Orvo Memory: Dumping allocations ->\nCommon/Foo.cpp(3): {24 bytes} functions: kept\n"},
    };
    for (const auto& c : cases) {
        ChildRun run = runChild([&] {
            // With statistics kept off the console, standard output must be exactly the report.
            tracker().setStatisticsOnConsole(false);
            if (c.leak)
                allocAt(24, "Common/Foo.cpp", 3, "kept");
        });
        EXPECT_EQ(run.out, c.report);
        // The log begins with exactly what standard output holds, and the statistics follow it.
        EXPECT_EQ(run.log.substr(0, run.out.size()), run.out);

        run = runChild([&] {
            if (c.leak)
                allocAt(24, "Common/Foo.cpp", 3, "kept");
        });
        // With the defaults, standard output and the log file are identical and begin with the
        // report.
        EXPECT_EQ(run.out, run.log);
        EXPECT_EQ(run.out.substr(0, strlen(c.report)), c.report);
    }
}

TEST(MemTracker, LeaksAreListedWithTheirSitesAtExit)
{
    ChildRun run = runChild([] {
        allocAt(24, "Common/Foo.cpp", 12, "make");
        allocAt(40, "Common/Foo.cpp", 12, "make");
        allocAt(7, nullptr, 0, nullptr);
        JeAllocImpl::deallocBytes(allocAt(1000, "Common/Foo.cpp", 13, "gone"));
    });
    EXPECT_TRUE(startsWith(run.out, "Orvo Memory: Detected memory leaks !!!\nOrvo Memory: (3) Allocation(s) with "
                                    "total 71 bytes.\nOrvo Memory: Dumping allocations ->\n"))
        << run.out;
    EXPECT_NE(run.out.find("Common/Foo.cpp(12): {24 bytes} functions: make\n"), std::string::npos);
    EXPECT_NE(run.out.find("Common/Foo.cpp(12): {40 bytes} functions: make\n"), std::string::npos);
    EXPECT_NE(run.out.find("(unknown source)(0): {7 bytes} functions: \n"), std::string::npos);
    EXPECT_EQ(run.out.find("gone"), std::string::npos);
    // The log file starts with the same text as standard output.
    EXPECT_EQ(run.log.substr(0, 200), run.out.substr(0, 200));
}

TEST(MemTracker, LeaksOfAThreadThatHasExitedAreReported)
{
    // The three blocks outlive the thread that made them and are still counted: 33 + 44 + 55 = 132
    // bytes.
    ChildRun run = runChild([] {
        std::thread([] {
            allocAt(33, "Common/Worker.cpp", 7, "work");
            allocAt(44, "Common/Worker.cpp", 8, "work");
            // Released by a thread other than the allocating one, after that one has gone.
            allocAt(55, "Common/Worker.cpp", 9, "handedOver");
        }).join();
    });
    EXPECT_NE(run.out.find("(3) Allocation(s) with total 132 bytes."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Common/Worker.cpp(7): {33 bytes} functions: work\n"), std::string::npos);
    EXPECT_NE(run.out.find("Common/Worker.cpp(8): {44 bytes} functions: work\n"), std::string::npos);
}

TEST(MemTracker, HugeLeakListIsCutInsideItsBuffer)
{
    ChildRun run = runChild([] {
        // Site strings must outlive the exit report, as literals do.
        const char* longName = strdup(std::string(300, 'n').c_str());
        // 5000 one-byte leaks, each listed under a 300-character file name, would take about 1.6
        // million characters. The output must stay under the bound while the summary line still
        // appears.
        for (int i = 0; i < 5000; ++i)
            allocAt(1, longName, i, "f");
    });
    EXPECT_LT(run.out.size(), 786432u + 30720u + 8u);
    EXPECT_NE(run.out.find("(5000) Allocation(s) with total 5000 bytes."), std::string::npos);
}

TEST(MemTracker, PerFileDumpLargestFirstAndSums)
{
    ChildRun run = runChild([] {
        // Longer than any fixed line buffer; site strings must outlive the exit report, as literals do.
        const char* longName = strdup(std::string(5000, 'x').c_str());
        // The per-file sums are large.cpp 300 + 200 = 500, small.cpp 100, the null file 5 and the
        // long name 1, for a total of 606. The 70- and 80-byte blocks are released before the dump
        // and do not count.
        std::vector<void*> blocks = {allocAt(100, "small.cpp", 1, "f"), allocAt(300, "large.cpp", 1, "f"),
                                     allocAt(200, "large.cpp", 2, "f"), allocAt(5, nullptr, 0, nullptr),
                                     allocAt(1, longName, 1, "f")};
        // Blocks released by other threads and by threads that have exited count where they were made.
        void* moved = allocAt(70, "small.cpp", 3, "f");
        std::thread([moved] { JeAllocImpl::deallocBytes(moved); }).join();
        void* orphan = nullptr;
        std::thread([&orphan] { orphan = allocAt(80, "large.cpp", 9, "f"); }).join();
        JeAllocImpl::deallocBytes(orphan);
        // The dump prints the total, then one line per file from largest to smallest, then a
        // recomputed total.
        tracker().dumpMemoryAllocation();
        // Releasing the rest afterwards makes the exit report say there are no leaks.
        for (void* p : blocks)
            JeAllocImpl::deallocBytes(p);
    });
    std::string longName(5000, 'x');
    EXPECT_TRUE(startsWith(run.out, "total memory: 606\nlarge.cpp:500\nsmall.cpp:100\nnull:5\n" + longName +
                                        ":1\ncalc total memory: 606\n"))
        << run.out.substr(0, 200);
    EXPECT_NE(run.out.find("Orvo Memory: No memory leaks.\n"), std::string::npos);
}

TEST(MemTracker, SizesAndTotalsFollowReleasesFromAnyThread)
{
    // Ten 50-byte blocks made on another thread add 500, and releasing five of them here takes
    // away 250.
    size_t before = tracker().getTotalMemoryAllocated();
    std::vector<void*> blocks(10);
    std::thread([&blocks] {
        for (void*& p : blocks)
            p = allocAt(50, __FILE__, __LINE__, __FUNCTION__);
    }).join();
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before + 500);
    for (size_t i = 0; i < 5; ++i)
        JeAllocImpl::deallocBytes(blocks[i]);
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before + 250);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(tracker()._getAllocSize(blocks[i]), i < 5 ? -1 : 50);
    int onStack = 0;
    EXPECT_EQ(tracker()._getAllocSize(&onStack), -1);
    // Records are found only at block starts: an address 16 bytes into a live block, a stack
    // address and the high constant address all give -1.
    EXPECT_EQ(tracker()._getAllocSize(static_cast<char*>(blocks[9]) + 16), -1);
    EXPECT_EQ(tracker()._getAllocSize(reinterpret_cast<void*>(uintptr_t(0xffff800000000000ull))), -1);
    // A new thread takes over the exited thread's slot; blocks of the old thread still go back right.
    std::thread([&blocks] {
        // This thread's own allocation and its releases of the exited thread's blocks must not
        // disturb one another.
        void* own = allocAt(8, __FILE__, __LINE__, __FUNCTION__);
        for (size_t i = 5; i < 10; ++i)
            JeAllocImpl::deallocBytes(blocks[i]);
        JeAllocImpl::deallocBytes(own);
    }).join();
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
}

TEST(MemTracker, ABlockHandedOutAgainIsRecordedAnew)
{
    // Released blocks of a size class come back first to the thread that released them, from its own
    // cache on jemalloc; whatever way a block comes back, it is recorded anew and checked as any other.
    size_t before = tracker().getTotalMemoryAllocated();
    std::vector<void*> released;
    for (int i = 0; i < 10; ++i)
        released.push_back(allocAt(40, "first.cpp", 1, "f"));
    for (void* p : released)
        JeAllocImpl::deallocBytes(p);
    std::vector<void*> again;
    for (int i = 0; i < 10; ++i)
        again.push_back(allocAt(36, "second.cpp", 2, "g"));
#ifndef ORVO_ALLOC_LIBC
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(released.begin(), released.end()));
#endif
    // The new records hold 36 bytes, not the 40 of the released blocks: 10 × 36 = 360.
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before + 10 * 36);
    for (void* p : again)
        EXPECT_EQ(tracker()._getAllocSize(p), 36);
    // Released from another thread, the blocks go home and are cached there again, free to the tracker.
    std::thread([&again] {
        for (void* p : again)
            JeAllocImpl::deallocBytes(p);
    }).join();
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
    // One allocation brings back at most one of those addresses, and every other address must have
    // no record.
    void* last = allocAt(36, "third.cpp", 3, "h");
    for (void* p : again)
        EXPECT_EQ(tracker()._getAllocSize(p), p == last ? 36 : -1);
    JeAllocImpl::deallocBytes(last);
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
}

TEST(MemTracker, ConcurrentAllocationsAndCrossThreadReleases)
{
    const int kThreads = 8;
    const int kBlocks = 20000;
    size_t before = tracker().getTotalMemoryAllocated();
    std::vector<std::vector<void*>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kBlocks; ++i) {
                // Sizes run from 3 to 202; odd iterations release the block at once and even ones
                // keep it.
                void* p = allocAt(3 + i % 200, "t.cpp", 1, "f");
                if (i % 2)
                    JeAllocImpl::deallocBytes(p);
                else
                    made[t].push_back(p);
            }
        });
    for (auto& thread : threads)
        thread.join();
    size_t expected = 0;
    // The 10000 even values of i give i % 200 = 0, 2, ..., 198 a hundred times each. Each thread
    // therefore keeps 100 × (300 + 9900) = 1020000 bytes, or 8160000 for eight threads.
    for (int i = 0; i < kBlocks; i += 2)
        expected += 3 + i % 200;
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before + kThreads * expected);
    // Each thread releases its neighbour's blocks while making and releasing its own.
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            // Thread t releases the list of thread t + 1, wrapping at 8, so each list is released
            // exactly once and by a thread other than its maker.
            for (void* p : made[(t + 1) % kThreads]) {
                JeAllocImpl::deallocBytes(p);
                JeAllocImpl::deallocBytes(allocAt(24, "t.cpp", 2, "f"));
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
    // Every released block must have lost its record.
    for (auto& blocks : made)
        for (void* p : blocks)
            ASSERT_EQ(tracker()._getAllocSize(p), -1);
}

TEST(MemTracker, ProducerAndConsumer)
{
    size_t before = tracker().getTotalMemoryAllocated();
    std::mutex lock;
    std::condition_variable ready;
    std::deque<void*> queue;
    bool done = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            // The consumer wakes on a new block or on done. It returns only once done is set and
            // the queue is empty, so every block is released before join.
            ready.wait(guard, [&] { return done || !queue.empty(); });
            if (queue.empty())
                return;
            void* p = queue.front();
            queue.pop_front();
            // The lock is dropped during the release, so the producer is not held up by it.
            guard.unlock();
            JeAllocImpl::deallocBytes(p);
            guard.lock();
        }
    });
    for (int i = 0; i < 50000; ++i) {
        void* p = allocAt(100, __FILE__, __LINE__, __FUNCTION__);
        memset(p, i, 100);
        std::lock_guard<std::mutex> guard(lock);
        queue.push_back(p);
        ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // done is set under the lock, so the consumer cannot miss it between its check and its
        // wait.
        done = true;
        ready.notify_one();
    }
    consumer.join();
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
}

namespace {
void* allocExact(size_t size) { return JeAllocImpl::tryAllocExact(size, "exact.cpp", 7, "e"); }

#ifdef ORVO_ALLOC_LIBC
const bool kExactBlocks = false;  // the C library heap has no size classes: every block is tagged
#else
// Tells the tests whether an exact request can come back with no spare bytes at all.
const bool kExactBlocks = true;
#endif
}  // namespace

TEST(MemTracker, ExactBlocksFillTheirClassAndAreTrackedLikeAnyOther)
{
    struct Case {
        size_t size;
        bool exact;  // on jemalloc: one of its sizes from 256 bytes up
    };
    // On jemalloc the sizes marked true are classes of their own and get no spare bytes; 128 and 1
    // are below 256, and 300 and 20000 are not among those classes.
    const Case cases[] = {{256, true},   {512, true},   {4096, true},    {14336, true}, {16384, true},
                          {65536, true}, {128, false},  {300, false},    {20000, false}, {1, false}};
    size_t before = tracker().getTotalMemoryAllocated();
    for (const Case& c : cases) {
        unsigned char* p = static_cast<unsigned char*>(allocExact(c.size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(tracker()._getAllocSize(p), static_cast<int>(c.size));
        EXPECT_EQ(tracker().getTotalMemoryAllocated(), before + c.size);
        bool exact = kExactBlocks && c.exact;
        // The usable size equals the request exactly when the block is exact.
        EXPECT_EQ(Orvo::heap::usableSize(p) == c.size, exact) << c.size;
        // For an exact block the live capacity is the request itself. Otherwise max(capacity,
        // size) equals the capacity only when the capacity is at least the request; for 300, any
        // capacity of 300 or more passes.
        EXPECT_EQ(MemTracker::_liveCapacity(p), exact ? c.size : std::max(MemTracker::_liveCapacity(p), c.size));
        // Every byte is the caller's, and a reallocation carries all of them.
        for (size_t i = 0; i < c.size; ++i)
            p[i] = static_cast<unsigned char>(i * 7);
        // Growing by 100 bytes must carry every original byte, which holds the i * 7 pattern
        // truncated to a byte.
        unsigned char* q = static_cast<unsigned char*>(JeAllocImpl::tryReallocBytes(p, c.size + 100, "r.cpp", 1, "r"));
        ASSERT_NE(q, nullptr);
        for (size_t i = 0; i < c.size; ++i)
            ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << c.size << " byte " << i;
        // Once the reallocation succeeds, the old address loses its record.
        EXPECT_EQ(tracker()._getAllocSize(p), -1);
        JeAllocImpl::deallocBytes(q);
        EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
    }
}

TEST(MemTracker, ExactBlocksTravelBetweenThreadsAndLeaveNoTraceInTheMap)
{
    static const size_t kSizes[] = {256, 1024, 16384};
    size_t before = tracker().getTotalMemoryAllocated();
    // The blocks are made on another thread and then on this one, alternating, twice each.
    for (bool madeElsewhere : {true, false, true, false}) {
        std::vector<void*> blocks(2000);
        auto make = [&blocks] {
            for (size_t i = 0; i < blocks.size(); ++i)
                blocks[i] = allocExact(kSizes[i % 3]);
        };
        if (madeElsewhere)
            std::thread(make).join();
        else
            make();
        // Index i gets kSizes[i % 3]; of 2000 indices, 667 have remainder 0, 667 remainder 1 and
        // 666 remainder 2.
        EXPECT_EQ(tracker().getTotalMemoryAllocated(), before + 667 * 256 + 667 * 1024 + 666 * 16384);
        for (void* p : blocks)
            JeAllocImpl::deallocBytes(p);
        EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
        // The heap gives the memory back and hands it out for small tagged blocks, which may start where
        // an exact block kept its record: those cells were cleared with it.
        JeAllocImpl::trimAlloc();
        std::vector<void*> small;
        // Twenty thousand tagged blocks of 16 to 111 bytes are made and released over the memory
        // just given back.
        for (int i = 0; i < 20000; ++i)
            small.push_back(allocAt(16 + i % 96, "small.cpp", 1, "s"));
        for (void* p : small)
            JeAllocImpl::deallocBytes(p);
    }
    EXPECT_EQ(tracker().getTotalMemoryAllocated(), before);
}

TEST(MemTracker, LeakedExactBlocksAreListedWithTheirSites)
{
    ChildRun run = runChild([] {
        // Exact blocks leak like tagged ones: 512 bytes from this thread and 256 from an exited
        // thread make 768 bytes in two records, both at the exact.cpp site.
        allocExact(512);
        std::thread([] { allocExact(256); }).join();
    });
    EXPECT_TRUE(startsWith(run.out, "Orvo Memory: Detected memory leaks !!!\nOrvo Memory: (2) Allocation(s) with "
                                    "total 768 bytes.\n"))
        << run.out;
    EXPECT_NE(run.out.find("exact.cpp(7): {512 bytes} functions: e\n"), std::string::npos);
    EXPECT_NE(run.out.find("exact.cpp(7): {256 bytes} functions: e\n"), std::string::npos);
}

namespace {
// This pattern matches the tracker's assertion on an address that has no live record.
const char* const kNotLive = "Common/Memory/MemTracker.cpp:[0-9]+ ASSERTION FAILED:\n  0";

// The thread is joined, so the release has finished when this returns.
void releaseOn(void* p, bool otherThread)
{
    if (otherThread)
        std::thread([p] { JeAllocImpl::deallocBytes(p); }).join();
    else
        JeAllocImpl::deallocBytes(p);
}
}  // namespace

TEST(MemTrackerDeathTest, SecondReleaseAbortsFromAnyPairOfThreads)
{
    // All four pairings of this thread and another thread for the first and the second release.
    for (bool firstElsewhere : {false, true})
        for (bool secondElsewhere : {false, true})
            EXPECT_DEATH(
                {
                    void* p = allocAt(16, "d.cpp", 1, "f");
                    releaseOn(p, firstElsewhere);
                    releaseOn(p, secondElsewhere);
                },
                kNotLive)
                << firstElsewhere << secondElsewhere;
}

TEST(MemTrackerDeathTest, SecondReleaseOfABlockOfAnExitedThreadAborts)
{
    // The block is made on a thread that exits, released here, then released again on a new
    // thread.
    EXPECT_DEATH(
        {
            void* p = nullptr;
            std::thread([&p] { p = allocAt(40, "d.cpp", 3, "f"); }).join();
            JeAllocImpl::deallocBytes(p);
            std::thread([p] { JeAllocImpl::deallocBytes(p); }).join();
        },
        kNotLive);
}

TEST(MemTrackerDeathTest, SecondReleaseOfAnExactBlockAborts)
{
    // An exact block released twice also aborts, whether the second release comes from this thread
    // or another.
    for (bool secondElsewhere : {false, true})
        EXPECT_DEATH(
            {
                void* p = allocExact(256);
                releaseOn(p, false);
                releaseOn(p, secondElsewhere);
            },
            kNotLive)
            << secondElsewhere;
}

TEST(MemTrackerDeathTest, AddressesThatAreNotBlockStartsAbort)
{
    static int global;
    int local = 0;
    char* block = static_cast<char*>(allocAt(64, "d.cpp", 2, "f"));
    // An exact block's record lies in the map cells of its own first granules.
    char* exact = static_cast<char*>(allocExact(256));
    // These are interior offsets of a tagged block and of an exact block, a stack address, a
    // static address, a tiny address and a high constant one. Releasing any of them must abort.
    std::vector<void*> addresses = {block + 1,  block + 8, block + 16, block + 48, exact + 16, exact + 64, exact + 112,
                                    &local,     &global,   reinterpret_cast<void*>(uintptr_t(16)),
                                    reinterpret_cast<void*>(uintptr_t(0xffff800000001000ull))};
    // Each death test runs in a child process, so the aborts leave block and exact live here, to
    // be released below.
    for (void* address : addresses)
        EXPECT_DEATH(JeAllocImpl::deallocBytes(address), kNotLive) << address;
    JeAllocImpl::deallocBytes(block);
    JeAllocImpl::deallocBytes(exact);
}

// heap::release gives a block straight back to the heap while the tracker keeps its record. In the
// first case the loop allocates until that address comes out again, and the tracker, finding a
// live record there, prints the first site and aborts. In the second case the heap hands the block
// to a plain heap::alloc user that writes 'r' over the whole usable area, tag included, so the
// tracked release that follows fails the tag check.
TEST(MemTrackerDeathTest, BlocksFreedBehindTheTrackerAndHandedOutAgain)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's quarantine does not hand a freed block out again";
#endif
    // Handed out again by the tagged allocator: a second allocation at a live address. (The message goes
    // to standard output, here joined to the standard error that the death test reads.)
    EXPECT_DEATH(
        {
            dup2(2, 1);
            void* p = allocAt(100, "first.cpp", 11, "maker");
            Orvo::heap::release(p, Orvo::heap::usableSize(p));
            for (int i = 0; i < 1000; ++i)
                if (allocAt(100, "second.cpp", 22, "again") == p)
                    break;
        },
        "Double allocation with same address: first.cpp, maker, 11\n(.|\n)*ASSERTION FAILED:\n  0");
    // Handed out again by the heap to a user of its own, who writes over it: the tag no longer holds.
    EXPECT_DEATH(
        {
            void* p = allocAt(100, "first.cpp", 11, "maker");
            size_t usable = Orvo::heap::usableSize(p);
            Orvo::heap::release(p, usable);
            void* reuse = Orvo::heap::alloc(100 + MemTracker::kTrailerSize);
            memset(reuse, 'r', usable);
            if (reuse == p)
                JeAllocImpl::deallocBytes(p);
        },
        "ASSERTION FAILED:\n  tag == 0x20170719");
}
