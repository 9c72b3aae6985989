// Handing a task to a parked pool thread and waiting until it has run, against starting and joining a
// new std::thread for the same work. ExecuteTask pauses 10 ms under the pool lock before it wakes the
// parked thread, so the pool's figure is expected to sit just above 10 ms.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "Common/NGLog.h"
#include "Common/Threading/ThreadPool.h"

namespace {

// The console log (quiet) and a started pool, shut down at exit.
struct Runtime {
    Runtime()
    {
        log = ONEW CLog();
        log->log_level = 2;  // no debug lines
        pool = ONEW CThreadPool();
        pool->Startup();
        while (pool->GetFreeThreadCount() < CThreadPool::kThreadReserve)
            std::this_thread::yield();
    }
    ~Runtime()
    {
        pool->Shutdown();
        delete pool;
        delete log;
    }
    CLog* log;
    CThreadPool* pool;
};

Runtime& runtime()
{
    static Runtime instance;
    return instance;
}

struct SignalTask : public ThreadBase {
    bool run() override
    {
        done.store(true, std::memory_order_release);
        return false;  // reused by the benchmark
    }
    std::atomic<bool> done{false};
};

void BM_ExecuteTaskOnParkedThread(benchmark::State& state)
{
    CThreadPool* pool = runtime().pool;
    SignalTask task;
    for (auto _ : state) {
        task.done.store(false, std::memory_order_relaxed);
        pool->ExecuteTask(&task);
        while (!task.done.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
    // Let the last thread park before the task goes away.
    while (pool->GetActiveThreadCount() != 0)
        std::this_thread::yield();
}

void BM_NewStdThreadPerTask(benchmark::State& state)
{
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread worker([&done] { done.store(true, std::memory_order_release); });
        worker.join();
        benchmark::DoNotOptimize(done.load());
    }
}

}  // namespace

BENCHMARK(BM_ExecuteTaskOnParkedThread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NewStdThreadPerTask)->Unit(benchmark::kMicrosecond)->UseRealTime();
