#include "Common/Threading/MpscQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Common/Memory/MemTracker.h"
#include "Common/Network/SocketMsg.h"

namespace {

struct Item {
    int producer;
    int sequence;
};

}  // namespace

// Several producers, one consumer: nothing lost, and each producer's items come out in its order.
TEST(MpscQueue, ProducersKeepTheirOrder)
{
    const int producers = 4, perProducer = 20000;
    std::vector<Item> items(producers * perProducer);
    MpscQueue<Item, 1024> queue;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                Item* item = &items[p * perProducer + i];
                item->producer = p;
                item->sequence = i;
                queue.Push(item);
            }
        });
    std::vector<int> next(producers, 0);
    int popped = 0;
    while (popped < producers * perProducer) {
        Item* item = queue.Pop();
        if (item == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(item->sequence, next[item->producer]);
        ++next[item->producer];
        ++popped;
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Pop(), nullptr);
}

// Past its embedded nodes the queue takes nodes from the allocator and gives each back where it came from.
TEST(MpscQueue, NodePoolFallsBackToTheHeap)
{
    Orvo::MemTracker* tracker = Orvo::MemTracker::get();
    const size_t before = tracker->getTotalMemoryAllocated();
    std::vector<Item> items(3000);
    {
        MpscQueue<Item, 1024> queue;
        for (Item& item : items)
            queue.Push(&item);
        EXPECT_EQ(tracker->getTotalMemoryAllocated(), before + (3000 - 1024) * sizeof(MpscQueueNode<Item>));
        for (size_t i = 0; i < 1500; ++i)
            EXPECT_EQ(queue.Pop(), &items[i]);
        for (Item& item : items)
            queue.Push(&item);  // reuses the freed pool nodes first
    }
    EXPECT_EQ(tracker->getTotalMemoryAllocated(), before);
}

TEST(LiteMpscQueue, SingleHolderMessagesOnly)
{
    LiteMpscQueue<SocketMsg> queue;
    SocketMsg* a = SocketMsg::Create(0x1, "a", 1);
    SocketMsg* b = SocketMsg::Create(0x2, "b", 1);
    queue.Push(a);
    queue.Push(b);
    EXPECT_FALSE(queue.Empty());
    EXPECT_EQ(queue.Pop(), a);
    EXPECT_EQ(queue.Pop(), b);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_TRUE(queue.Empty());

    a->addRef();  // now shared: its one link cannot serve two queues
    EXPECT_DEATH(queue.Push(a), "uniquelyHeld");
    a->releaseRef();
    a->releaseRef();
    b->releaseRef();
}
