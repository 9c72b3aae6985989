/*
 * Tests FastQueue together with the FastQueueNodePool that the fixture creates before each test
 * and deletes after it. The tests cover FIFO order and a null Pop when empty, the cap on how many
 * freed nodes the pool keeps, and two producer threads losing nothing. The pool's spareCount and
 * the MemTracker totals show where nodes go after Pop and Clear.
 */
#include "Common/Threading/FastQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Common/Memory/MemTracker.h"

namespace {

class FastQueueTest : public testing::Test {
protected:
    void SetUp() override { pool = ONEW FastQueueNodePool(); }
    void TearDown() override { delete pool; }
    FastQueueNodePool* pool;
};

}  // namespace

TEST_F(FastQueueTest, FirstInFirstOutAndEmptyPop)
{
    FastQueue<int, Mutex> queue;
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(pool->spareCount(), 0);  // an empty pop touches no node
    int values[3] = {1, 2, 3};
    queue.Push(&values[0]);
    EXPECT_EQ(queue.Pop(), &values[0]);
    EXPECT_FALSE(queue.HasItems());
    // The node freed by the single pop above is reused by the first push here and two more are
    // taken, so the three pops leave three spares.
    for (int& v : values)
        queue.Push(&v);
    for (int& v : values)
        EXPECT_EQ(queue.Pop(), &v);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(pool->spareCount(), 3);  // every node went back to the pool
}

TEST_F(FastQueueTest, PoolKeepsAtMost65536SpareNodes)
{
    Orvo::MemTracker* tracker = Orvo::MemTracker::get();
    size_t before = tracker->getTotalMemoryAllocated();
    {
        FastQueue<int, FastMutex> queue;
        int item;
        // Clear frees all 65537 nodes, but the pool keeps only 65536; the tracker shows exactly
        // those still allocated.
        for (int i = 0; i < 65537; ++i)
            queue.Push(&item);
        queue.Clear();
        EXPECT_EQ(pool->spareCount(), 65536);
        EXPECT_EQ(tracker->getTotalMemoryAllocated(), before + 65536 * sizeof(FastQueueNode));
        queue.Push(&item);  // reuses a spare node
        EXPECT_EQ(pool->spareCount(), 65535);
    }
    // Deleting the pool frees its spares, so the total returns to before; a new pool is made
    // because TearDown deletes it again.
    delete pool;
    pool = ONEW FastQueueNodePool();
    EXPECT_EQ(tracker->getTotalMemoryAllocated(), before);
}

TEST_F(FastQueueTest, ProducersAndConsumerLoseNothing)
{
    FastQueue<long, Mutex> queue;
    const long perProducer = 50000;
    std::vector<long> items(2 * perProducer);
    std::vector<std::thread> producers;
    for (long p = 0; p < 2; ++p)
        producers.emplace_back([&, p] {
            for (long i = 0; i < perProducer; ++i)
                queue.Push(&items[p * perProducer + i]);
        });
    long received = 0, lastOfProducer[2] = {-1, -1};
    while (received < 2 * perProducer) {
        if (long* item = queue.Pop()) {
            // Pointer distance gives the slot and slot / perProducer its producer: slot 50003 is
            // producer 1. The initial -1 lets each producer's first item pass.
            long index = item - items.data();
            long producer = index / perProducer;
            EXPECT_GT(index, lastOfProducer[producer]);  // each producer's order is kept
            lastOfProducer[producer] = index;
            ++received;
        }
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(MutexTest, RecursiveAcquireByTheHolder)
{
    Mutex mutex;
    mutex.Acquire();
    // The holder takes the lock twice, so it takes two Release calls before another thread can
    // acquire it.
    mutex.Acquire();
    std::thread other([&] { EXPECT_FALSE(mutex.AttemptAcquire()); });
    other.join();
    mutex.Release();
    std::thread stillHeld([&] { EXPECT_FALSE(mutex.AttemptAcquire()); });
    stillHeld.join();
    mutex.Release();
    std::thread freed([&] {
        EXPECT_TRUE(mutex.AttemptAcquire());
        mutex.Release();
    });
    freed.join();
}
