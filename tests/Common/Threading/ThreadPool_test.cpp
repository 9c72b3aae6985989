/*
 * Tests CThreadPool from Startup to Shutdown. ExecuteTask hands each task to a parked thread or a
 * new one. A task whose run returns true is deleted by the pool, and one that returns false stays
 * with its owner. IntegrityCheck trims or refills the parked reserve, KillFreeThreads ends parked
 * threads, SetAffinity limits which processors a thread may use, and ThreadController pairs
 * Suspend with Resume. Checks read the active and parked counts together with the text the pool
 * prints. The fixture records the process thread count before each test, and TearDown requires
 * that count again, so no pool thread may outlive Shutdown.
 */
#include "Common/Threading/ThreadPool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Common/CThreads.h"
#include "Common/NGLog.h"
#include "tests/support/Captured.h"
#include "tests/support/Wait.h"

namespace {

// Polls every millisecond until the condition holds; false after a minute (a hung pool, not a slow one).
bool waitUntil(const std::function<bool()>& condition)
{
    return test_support::waitFor(condition, 60000, 1);
}

// Each thread of the process has an entry in /proc/self/task; the "." and ".." entries are
// skipped. If the directory cannot be opened, the result is 0.
size_t threadsInProcess()
{
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The next search starts one past the last match, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Counts its runs and deletions, optionally holding its thread until the gate opens.
struct CountingTask : public ThreadBase {
    // With no gate, run finishes at once; with a gate, it holds its pool thread until the flag
    // turns true.
    CountingTask(bool result, std::atomic<int>& runs, std::atomic<int>& deletes, const std::atomic<bool>* gate = nullptr)
        : result(result), runs(runs), deletes(deletes), gate(gate)
    {
    }
    ~CountingTask() override { ++deletes; }
    bool run() override
    {
        // Recorded before the gate wait, so it is set even while the task is still held.
        ranOnOwnHandle = pthread_equal(THREAD_HANDLE, pthread_self()) != 0;
        while (gate != nullptr && !gate->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Counted only after the gate opens, so runs stays 0 while any gated task is still held.
        ++runs;
        // The pool deletes a task that returns true and leaves one that returns false to its
        // owner.
        return result;
    }

    const bool result;
    std::atomic<int>& runs;
    std::atomic<int>& deletes;
    const std::atomic<bool>* gate;
    // Atomic because the pool thread writes it while the test thread reads it.
    std::atomic<bool> ranOnOwnHandle{false};
};

class ThreadPoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A first thread makes the runtime start its own helpers (ThreadSanitizer has one) before the count.
        // join() returns before the kernel drops the thread from /proc: wait for that too.
        pid_t warmUp = 0;
        // The warm-up thread's kernel id names its /proc/self/task entry.
        std::thread([&warmUp] { warmUp = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
        const std::string entry = "/proc/self/task/" + std::to_string(warmUp);
        ASSERT_TRUE(waitUntil([&entry] { return access(entry.c_str(), F_OK) != 0; }));
        threadsBefore = threadsInProcess();
        log = ONEW CLog();
        pool = ONEW CThreadPool();
    }
    void TearDown() override
    {
        // Shutdown runs before delete so the pool's threads end before the pool's memory goes.
        pool->Shutdown();
        delete pool;
        delete log;
        // Every pool thread has really ended, none is left parked or starting.
        EXPECT_TRUE(waitUntil([this] { return threadsInProcess() == threadsBefore; }));
    }

    // Both counts must match in the same poll, so a count passing through the wanted value on its
    // way elsewhere is not taken.
    bool waitForPool(uint32_t active, uint32_t parked)
    {
        return waitUntil([=] { return pool->GetActiveThreadCount() == active && pool->GetFreeThreadCount() == parked; });
    }
    std::string stats()
    {
        // Returns what ShowStats prints, so each test can search the text.
        return test_support::printed([this] { pool->ShowStats(); });
    }

    size_t threadsBefore;
    CLog* log;
    CThreadPool* pool;
    std::atomic<int> runs{0};
    std::atomic<int> deletes{0};
    std::atomic<bool> gate{false};
};

}  // namespace

TEST_F(ThreadPoolTest, StartupParksFiveThreads)
{
    testing::internal::CaptureStdout();
    // Startup prints one launch line, and each thread prints a started line and a free-pool line.
    pool->Startup();
    ASSERT_TRUE(waitForPool(0, 5));
    pool->ShowStats();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "ThreadPool: \033[1;34mStartup, launched 5 threads.")) << out;
    EXPECT_EQ(countOf(out, " started."), 5u);
    EXPECT_EQ(countOf(out, " entered the free pool."), 5u);
    // The status lines are matched verbatim, spelling and colour codes included.
    for (const char* line : {"ThreadPool: \033[1;34m============ ThreadPool Status =============\n",
                             "Active Threads: 0\n", "Suspended Threads: 5\n",
                             "Requested-To-Freed Ratio: 16.667% (0/5)\n", "Eaten Count: 5 (negative is bad!)\n",
                             "TrheadPool: \033[1;34m============================================\n"})
        EXPECT_TRUE(contains(out, line)) << line;
}

TEST_F(ThreadPoolTest, TrueResultsAreDeletedOnceFalseResultsStayWithTheOwner)
{
    pool->Startup();
    ASSERT_TRUE(waitForPool(0, 5));
    // More tasks than parked threads: the first five reuse them, the others start new threads.
    std::vector<CountingTask*> kept;
    std::vector<CountingTask*> all;
    for (int i = 0; i < 8; ++i) {
        // Even i returns true, so the pool deletes those four; odd i returns false, so the test
        // keeps those four.
        CountingTask* task = ONEW CountingTask(i % 2 == 0, runs, deletes, &gate);
        all.push_back(task);
        if (i % 2 != 0)
            kept.push_back(task);
        // Five tasks take the five parked threads and the last three start new ones. Every one of
        // them counts as active as soon as ExecuteTask returns.
        pool->ExecuteTask(task);
    }
    EXPECT_EQ(pool->GetActiveThreadCount(), 8u);
    EXPECT_EQ(pool->GetFreeThreadCount(), 0u);
    for (CountingTask* task : kept)
        EXPECT_TRUE(task->ranOnOwnHandle.load() || runs.load() == 0);
    gate = true;
    // With the gate open, all eight threads finish their tasks and park.
    ASSERT_TRUE(waitForPool(0, 8));
    EXPECT_EQ(runs.load(), 8);
    EXPECT_EQ(deletes.load(), 4);
    for (CountingTask* task : kept) {
        EXPECT_TRUE(task->ranOnOwnHandle.load());
        // The test deletes the four kept tasks itself, raising deletes from 4 to 8.
        delete task;
    }
    EXPECT_EQ(deletes.load(), 8);
}

TEST_F(ThreadPoolTest, ParkedThreadsAreReusedAndNewOnesNumberedOnFromTheHighest)
{
    testing::internal::CaptureStdout();
    pool->Startup();
    ASSERT_TRUE(waitForPool(0, 5));
    std::vector<CountingTask*> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(ONEW CountingTask(true, runs, deletes, &gate));
        pool->ExecuteTask(tasks.back());
    }
    gate = true;
    ASSERT_TRUE(waitForPool(0, 6));
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<unsigned> started, reused;
    std::smatch match;
    // Collects the numbers of every thread that printed a started line, in output order: the five
    // from Startup, then the new one.
    std::regex startedLine("Thread (\\d+) started\\.");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), startedLine); it != std::sregex_iterator(); ++it)
        started.push_back(std::stoul((*it)[1]));
    // A parked thread that takes a task prints this line, so the five reused threads appear here
    // in hand-out order.
    std::regex reusedLine("Thread (\\d+) left the thread pool\\.");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), reusedLine); it != std::sregex_iterator(); ++it)
        reused.push_back(std::stoul((*it)[1]));
    ASSERT_EQ(started.size(), 6u) << out;
    ASSERT_EQ(reused.size(), 5u) << out;
    unsigned highestOfStartup = 0;
    for (int i = 0; i < 5; ++i)
        highestOfStartup = std::max(highestOfStartup, started[i]);
    // The sixth task found no parked thread: a new one, numbered one past the highest so far.
    char expected[128];
    snprintf(expected, sizeof(expected), "Thread %u is now executing task at %p.", highestOfStartup + 1,
             static_cast<void*>(tasks.back()));
    EXPECT_TRUE(contains(out, expected)) << out;
    // The i-th reuse line is paired with the i-th task, because tasks went to parked threads in
    // the order they were handed out.
    for (int i = 0; i < 5; ++i) {
        snprintf(expected, sizeof(expected), "Thread %u is now executing task at %p.", reused[i],
                 static_cast<void*>(tasks[i]));
        EXPECT_TRUE(contains(out, expected)) << expected;
    }
    EXPECT_EQ(deletes.load(), 6);
}

TEST_F(ThreadPoolTest, ShutdownWaitsUntilARunningCThreadSawTerminate)
{
    struct Worker : public CThread {
        bool run() override
        {
            // Marks itself busy, then polls until Shutdown sets the terminate state.
            SetThreadState(THREADSTATE_BUSY);
            started = true;
            while (GetThreadState() != THREADSTATE_TERMINATE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Stays a moment so that Shutdown has to wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            finished = true;
            return false;
        }
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
    };
    Worker* worker = ONEW Worker();
    // A new CThread is awaiting and has no start time until a pool thread runs it.
    EXPECT_EQ(worker->GetThreadState(), THREADSTATE_AWAITING);
    EXPECT_EQ(worker->GetStartTime(), 0);
    pool->Startup();
    ASSERT_TRUE(waitForPool(0, 5));
    // The worker takes one of the five parked threads, leaving four parked and one active.
    pool->ExecuteTask(worker);
    ASSERT_TRUE(waitUntil([&] { return worker->started.load(); }));

    testing::internal::CaptureStdout();
    pool->Shutdown();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(worker->finished.load());
    EXPECT_EQ(worker->GetThreadState(), THREADSTATE_TERMINATE);
    EXPECT_EQ(pool->GetActiveThreadCount() + pool->GetFreeThreadCount(), 0u);
    // Of the five threads, the four parked ones are killed at once and the running one is waited
    // for.
    EXPECT_TRUE(contains(out, "Shutting down 5 threads.")) << out;
    EXPECT_TRUE(contains(out, "Killing 4 excess threads.")) << out;
    EXPECT_TRUE(contains(out, "1 threads remaining...")) << out;
    delete worker;  // run returned false: the pool left it to us
}

// A thread-exit hook that is still running when its thread has left the pool's sets.
std::atomic<bool> g_slowExitHookDone{false};
// The destructor runs when a thread that touched t_slowExitHook exits, and it sleeps before
// setting the flag.
struct SlowExitHook {
    ~SlowExitHook()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_slowExitHookDone = true;
    }
};
thread_local SlowExitHook t_slowExitHook;

TEST_F(ThreadPoolTest, ShutdownReturnsOnlyAfterThreadExitHooksRan)
{
    struct HookedTask : public ThreadBase {
        bool run() override
        {
            (void)&t_slowExitHook;  // constructs this thread's hook
            return true;
        }
    };
    pool->Startup();
    ASSERT_TRUE(waitForPool(0, 5));
    pool->ExecuteTask(ONEW HookedTask());
    // The thread has parked again, so it now only exits when Shutdown ends it.
    ASSERT_TRUE(waitForPool(0, 5));
    testing::internal::CaptureStdout();
    pool->Shutdown();
    testing::internal::GetCapturedStdout();
    // True only if Shutdown waited until the thread had finished exiting, thread_local destructors
    // included.
    EXPECT_TRUE(g_slowExitHookDone.load());
}

TEST_F(ThreadPoolTest, IntegrityCheckRefillsThenTrimsTheReserve)
{
    pool->Startup();
    ASSERT_TRUE(waitForPool(0, 5));
    for (int i = 0; i < 3; ++i)
        pool->ExecuteTask(ONEW CountingTask(true, runs, deletes, &gate));
    // Three tasks held at the gate use three of the five parked threads.
    ASSERT_TRUE(waitForPool(3, 2));

    struct Case {
        const char* line;
        uint32_t active, parked;
        const char* eaten;
    };
    // Balance 2: three threads are added. Balance 5: nothing. The three tasks end and park: 8 parked
    // with a balance of 8, three of them end.
    const Case cases[] = {
        {"IntegrityCheck: (gobbled <= 5) Spawning 3 threads.", 3, 5, "Eaten Count: 5 "},
        {"IntegrityCheck: Perfect!", 3, 5, "Eaten Count: 5 "},
        {"IntegrityCheck: (gobbled > 5) Killing 3 threads.", 0, 5, "Eaten Count: 5 "},
    };
    // Eaten Count counts parks minus hand-outs. Here it starts at 2 (five parks, three hand-outs),
    // so the first check spawns 3 to reach 5 and the second finds 5. Then three tasks end and
    // park, giving 8, so the third check kills 3.
    for (const Case& c : cases) {
        // The last case, marked by zero active, first opens the gate so the three held tasks end
        // and park.
        if (c.active == 0) {
            gate = true;
            ASSERT_TRUE(waitForPool(0, 8));
            EXPECT_TRUE(contains(stats(), "Eaten Count: 8 "));
        }
        testing::internal::CaptureStdout();
        pool->IntegrityCheck();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(contains(out, c.line)) << out;
        ASSERT_TRUE(waitForPool(c.active, c.parked)) << c.line;
        std::string shown = stats();
        EXPECT_TRUE(contains(shown, c.eaten)) << shown;
        // IntegrityCheck resets the requested and freed counters, so the ratio's numerator is 0
        // again.
        EXPECT_TRUE(contains(shown, "(0/")) << shown;  // the counters restarted
    }
    EXPECT_EQ(deletes.load(), 3);
}

TEST_F(ThreadPoolTest, IntegrityCheckAfterMoreHandOversThanParks)
{
    // No reserve: the task gets a new thread and the balance falls to -1.
    pool->ExecuteTask(ONEW CountingTask(true, runs, deletes, &gate));
    testing::internal::CaptureStdout();
    pool->IntegrityCheck();
    std::string out = testing::internal::GetCapturedStdout();
    // From a balance of -1 the check spawns six threads to reach a reserve of five; they then park
    // and the count reads 6.
    EXPECT_TRUE(contains(out, "IntegrityCheck: (gobbled < 0) Spawning 6 threads.")) << out;
    ASSERT_TRUE(waitForPool(1, 6));
    EXPECT_TRUE(contains(stats(), "Eaten Count: 6 "));
    gate = true;
    // Once the gate opens, the task's own thread parks too, making seven.
    ASSERT_TRUE(waitForPool(0, 7));
}

TEST_F(ThreadPoolTest, ThreadsBeingKilledAreNotHandedTasks)
{
    pool->Startup();
    ASSERT_TRUE(waitForPool(0, 5));
    for (int round = 0; round < 3; ++round) {
        // The killed records stay in the free set until their threads run: a task handed out meanwhile
        // must go to a thread that stays.
        pool->KillFreeThreads(pool->GetFreeThreadCount());
        pool->ExecuteTask(ONEW CountingTask(true, runs, deletes));
        // An ungated task runs straight away, so round + 1 runs with nothing active means this
        // round's task has finished.
        ASSERT_TRUE(waitUntil([&] { return runs.load() == round + 1 && pool->GetActiveThreadCount() == 0; }));
        // Refills the reserve so the next round again has parked threads to kill.
        pool->IntegrityCheck();
    }
    EXPECT_EQ(deletes.load(), 3);
}

TEST_F(ThreadPoolTest, ShutdownRightAfterStartupEndsTheStartingThreads)
{
    pool->Startup();
    // Shutdown comes while the five threads may still be starting; it must still end every one of
    // them.
    pool->Shutdown();
    EXPECT_EQ(pool->GetActiveThreadCount() + pool->GetFreeThreadCount(), 0u);
    // TearDown checks that no thread is left behind.
}

TEST_F(ThreadPoolTest, SetAffinityBindsOnlineProcessorsAndRefusesOthers)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    int usable = -1;
    // Picks the lowest processor that is both online and in this process's allowed set.
    for (int cpu = 0; cpu < online && usable < 0; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            usable = cpu;
    ASSERT_GE(usable, 0);

    struct Binder : public ThreadBase {
        bool run() override
        {
            cpu_set_t before;
            sched_getaffinity(0, sizeof(before), &before);
            // Each value is below 0 or at or above the online count. Each prints a refusal and
            // leaves the mask as it was.
            for (int cpu : refused)
                SetAffinity(cpu);
            cpu_set_t after;
            sched_getaffinity(0, sizeof(after), &after);
            unchangedByRefused = CPU_EQUAL(&before, &after);
            SetAffinity(target);
            sched_getaffinity(0, sizeof(after), &after);
            boundAlone = CPU_COUNT(&after) == 1 && CPU_ISSET(target, &after);
            done = true;
            return false;
        }
        int target = 0;
        std::vector<int> refused;
        bool unchangedByRefused = false;
        bool boundAlone = false;
        std::atomic<bool> done{false};
    };
    // Lives on the stack, which works because run returns false, so the pool never deletes it.
    Binder binder;
    binder.target = usable;
    binder.refused = {-1, online, online + 1, 1 << 20};
    testing::internal::CaptureStdout();
    pool->ExecuteTask(&binder);
    ASSERT_TRUE(waitUntil([&] { return binder.done.load(); }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(binder.unchangedByRefused);
    EXPECT_TRUE(binder.boundAlone);
    EXPECT_EQ(countOf(out, "online processors."), binder.refused.size()) << out;
    // With no Startup, the one thread created for the binder parks afterwards; waiting here also
    // keeps binder alive until its thread is done with it.
    ASSERT_TRUE(waitForPool(0, 1));
}

// Runs in a child process: with too little address space for a new thread's stack, ExecuteTask must
// leave the task with the caller, unrun, and the pool without a record for it.
void executeWithoutRoomForAThread(CThreadPool* pool)
{
    // Stacks of ended threads are kept for reuse and need no new mapping: occupy them first.
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 8; ++i)
        holders.emplace_back([&release] {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    // The first field of statm is the process's total mapped size in pages.
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1)
        _exit(2);
    fclose(statm);
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    // The limit is the current size plus 1 MiB of address space, too little for a new thread's
    // stack.
    limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    setrlimit(RLIMIT_AS, &limit);
    std::atomic<int> runs{0}, deletes{0};
    CountingTask* task = ONEW CountingTask(true, runs, deletes);
    pool->ExecuteTask(task);
    // Left with the caller means no active thread and the task neither run nor deleted.
    bool leftWithCaller = pool->GetActiveThreadCount() == 0 && runs.load() == 0 && deletes.load() == 0;
    delete task;
    release = true;
    for (std::thread& holder : holders)
        holder.join();
    // EXPECT_EXIT matches this line on stderr as well as the exit code.
    fprintf(stderr, "%s\n", leftWithCaller ? "left with the caller" : "taken by the pool");
    _exit(leftWithCaller ? 0 : 1);
}

TEST_F(ThreadPoolTest, TaskIsLeftWithTheCallerWhenNoThreadCanBeCreated)
{
    // The threadsafe style runs the death test in a re-executed child process, so the child starts
    // without the parent's threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(executeWithoutRoomForAThread(pool), testing::ExitedWithCode(0), "left with the caller");
}

TEST(ThreadControllerTest, MisuseFailsTheAssertion)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Resume called from the controlled thread itself must fail the assertion.
    EXPECT_DEATH(
        {
            ThreadController own;
            own.Setup(pthread_self());
            own.Resume();
        },
        "!pthread_equal\\(pthread_self\\(\\), handle\\)");
    // Suspend called from a thread other than the one passed to Setup must fail the assertion; a
    // joined thread's handle serves as that other thread.
    EXPECT_DEATH(
        {
            pthread_t other;
            pthread_create(&other, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
            pthread_join(other, nullptr);
            ThreadController foreign;
            foreign.Setup(other);
            foreign.Suspend();
        },
        "ASSERTION FAILED:\n  pthread_equal\\(pthread_self\\(\\), handle\\)");
}

TEST(ThreadControllerTest, EachResumeWakesOneSuspend)
{
    ThreadController controller;
    std::atomic<int> passes{0};
    std::atomic<bool> ready{false};
    std::thread worker([&] {
        controller.Setup(pthread_self());
        ready = true;
        for (int i = 0; i < 3; ++i) {
            controller.Suspend();
            ++passes;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return ready.load(); }));
    controller.Resume();
    // Both resumes are counted, so the worker passes two Suspend calls even if the second one is
    // issued before it waits again.
    controller.Resume();  // counted even before the worker waits again
    ASSERT_TRUE(waitUntil([&] { return passes.load() == 2; }));
    // The third resume lets the worker through its last Suspend, so it finishes and join returns.
    controller.Resume();
    worker.join();
    EXPECT_EQ(passes.load(), 3);
}
