#include "Common/Memory/MemTracker.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Orvo::MemTracker;

namespace {

// Fake addresses: the tracker only stores and hashes them.
void* address(uintptr_t n) { return reinterpret_cast<void*>(0x10000 + n * 16); }

std::string readFile(const char* path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the leak report of a local tracker in a fresh directory; returns {stdout, MemoryLeaks.log}.
std::pair<std::string, std::string> leakReport(MemTracker& tracker)
{
    char dir[] = "/tmp/memtracker.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(chdir(dir), 0);
    testing::internal::CaptureStdout();
    tracker.reportLeaks();
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = readFile("MemoryLeaks.log");
    unlink("MemoryLeaks.log");
    EXPECT_EQ(chdir(cwd), 0);
    rmdir(dir);
    return {out, log};
}

}  // namespace

TEST(MemTracker, IntHashMatchesTheReferenceSteps)
{
    auto reference = [](uint32_t k) {
        k -= (k << 6); k ^= (k >> 17); k -= (k << 9); k ^= (k << 4);
        k -= (k << 3); k ^= (k << 10); k ^= (k >> 15);
        return k;
    };
    for (uint32_t k : {0u, 1u, 0x12345678u, 0xffffffffu})
        EXPECT_EQ(Orvo::inthash_u32(k), reference(k));
}

TEST(MemTracker, NoLeaksReportGoesToStdoutAndTheLogFile)
{
    MemTracker tracker;
    tracker._recordAlloc(address(1), 10, "a.cpp", 1, "f");
    tracker._recordFree(address(1));
    auto report = leakReport(tracker);
    EXPECT_EQ(report.first.rfind("Orvo Memory: No memory leaks.\n", 0), 0u);
    EXPECT_EQ(report.second.rfind("Orvo Memory: No memory leaks.\n", 0), 0u);
}

TEST(MemTracker, LeaksAreListedWithTheirSites)
{
    MemTracker tracker;
    tracker._recordAlloc(address(1), 24, "Common/Foo.cpp", 12, "make");
    tracker._recordAlloc(address(2), 40, "Common/Foo.cpp", 12, "make");
    tracker._recordAlloc(address(3), 7, nullptr, 0, nullptr);
    auto report = leakReport(tracker);
    const std::string& out = report.first;
    EXPECT_EQ(out.rfind("Orvo Memory: Detected memory leaks !!!\nOrvo Memory: (3) Allocation(s) with total 71 bytes.\n"
                        "Orvo Memory: Dumping allocations ->\n",
                        0),
              0u);
    EXPECT_NE(out.find("Common/Foo.cpp(12): {24 bytes} functions: make\n"), std::string::npos);
    EXPECT_NE(out.find("Common/Foo.cpp(12): {40 bytes} functions: make\n"), std::string::npos);
    EXPECT_NE(out.find("(unknown source)(0): {7 bytes} functions: \n"), std::string::npos);
    EXPECT_EQ(report.second.substr(0, 200), out.substr(0, 200));
    // The report frees what it listed.
    EXPECT_EQ(tracker.getTotalMemoryAllocated(), 0u);
    EXPECT_EQ(tracker._getAllocSize(address(1)), -1);
}

TEST(MemTracker, HugeLeakListIsCutInsideItsBuffer)
{
    MemTracker tracker;
    std::string longName(300, 'n');
    for (uintptr_t i = 0; i < 5000; ++i)
        tracker._recordAlloc(address(i), 1, longName.c_str(), i, "f");
    auto report = leakReport(tracker);
    EXPECT_LT(report.first.size(), 786432u + 30720u + 8u);
    EXPECT_NE(report.first.find("(5000) Allocation(s) with total 5000 bytes."), std::string::npos);
}

TEST(MemTracker, PerFileDumpLargestFirstAndSums)
{
    MemTracker tracker;
    tracker._recordAlloc(address(1), 100, "small.cpp", 1, "f");
    tracker._recordAlloc(address(2), 300, "large.cpp", 1, "f");
    tracker._recordAlloc(address(3), 200, "large.cpp", 2, "f");
    tracker._recordAlloc(address(4), 5, nullptr, 0, nullptr);
    std::string longName(5000, 'x');  // longer than any fixed line buffer
    tracker._recordAlloc(address(5), 1, longName.c_str(), 1, "f");
    testing::internal::CaptureStdout();
    tracker.dumpMemoryAllocation();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("total memory: 606\nlarge.cpp:500\nsmall.cpp:100\nnull:5\n" + longName + ":1\n"
                        "calc total memory: 606\n",
                        0),
              0u);
    for (uintptr_t i = 1; i <= 5; ++i)
        tracker._recordFree(address(i));
}

TEST(MemTracker, TableGrowsAndShrinksKeepingEveryRecord)
{
    MemTracker tracker;
    std::mt19937 random(7);
    std::set<uintptr_t> live;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20000; ++i) {
            uintptr_t n = random() % 1000000;
            if (live.insert(n).second)
                tracker._recordAlloc(address(n), n % 97, "f.cpp", 1, "f");
        }
        size_t expected = 0;
        for (uintptr_t n : live)
            expected += n % 97;
        EXPECT_EQ(tracker.getTotalMemoryAllocated(), expected);
        for (uintptr_t n : live)
            ASSERT_EQ(tracker._getAllocSize(address(n)), static_cast<int>(n % 97));
        EXPECT_EQ(tracker._getAllocSize(address(1000001)), -1);
        for (uintptr_t n : live)
            tracker._recordFree(address(n));
        live.clear();
        EXPECT_EQ(tracker.getTotalMemoryAllocated(), 0u);
    }
}

TEST(MemTracker, ConcurrentRecordsFromManyThreads)
{
    MemTracker tracker;
    std::vector<std::thread> threads;
    for (uintptr_t t = 0; t < 8; ++t)
        threads.emplace_back([&tracker, t] {
            for (uintptr_t i = 0; i < 20000; ++i) {
                void* p = address(t * 1000000 + i);
                tracker._recordAlloc(p, 3, "t.cpp", 1, "f");
                if (i % 2)
                    tracker._recordFree(p);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(tracker.getTotalMemoryAllocated(), 8u * 10000u * 3u);
    testing::internal::CaptureStdout();
    tracker.reportLeaks();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(80000) Allocation(s) with total 240000 bytes."),
              std::string::npos);
}

TEST(MemTrackerDeathTest, DoubleAllocationAndUnknownReleaseAbort)
{
    EXPECT_DEATH(
        {
            MemTracker tracker;
            tracker._recordAlloc(address(1), 1, "x.cpp", 5, "fn");
            tracker._recordAlloc(address(1), 1, "y.cpp", 6, "fn2");
        },
        "ASSERTION FAILED:\n  0");
    EXPECT_DEATH(
        {
            MemTracker tracker;
            tracker._recordFree(address(9));
        },
        "Common/Memory/MemTracker.cpp:[0-9]+ ASSERTION FAILED:\n  0");
}
