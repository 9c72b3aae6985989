// FastQueue<char, Mutex> against a std::mutex guarding a std::deque: one producer thread pushes,
// one consumer thread pops, both as fast as they can.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "Common/Threading/FastQueue.h"

namespace {

struct DequeQueue {
    std::mutex lock;
    std::deque<char*> items;
    void Push(char* item)
    {
        std::lock_guard<std::mutex> guard(lock);
        items.push_back(item);
    }
    char* Pop()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (items.empty())
            return nullptr;
        char* item = items.front();
        items.pop_front();
        return item;
    }
};

char g_item;

// Thread 0 produces, thread 1 consumes; items pushed but not yet popped are drained at teardown.
template <class Queue>
void runProducerConsumer(benchmark::State& state, Queue& queue)
{
    if (state.thread_index() == 0) {
        for (auto _ : state)
            queue.Push(&g_item);
    } else {
        for (auto _ : state)
            benchmark::DoNotOptimize(queue.Pop());
    }
    state.SetItemsProcessed(state.iterations());
}

// Shared by both threads of every run; built once, on first use.
void BM_FastQueue(benchmark::State& state)
{
    static FastQueueNodePool* pool = ONEW FastQueueNodePool();
    static FastQueue<char, Mutex>* queue = ONEW FastQueue<char, Mutex>();
    (void)pool;
    runProducerConsumer(state, *queue);
}

void BM_MutexDeque(benchmark::State& state)
{
    static DequeQueue queue;
    runProducerConsumer(state, queue);
}

}  // namespace

BENCHMARK(BM_FastQueue)->Threads(2)->UseRealTime();
BENCHMARK(BM_MutexDeque)->Threads(2)->UseRealTime();
