/*
 * Checks the thread-task base class: a new task is awaiting with start time zero, its state takes
 * each value set on it, and a shutdown call from another thread moves it to terminate. The numeric
 * state values and their 4-byte size are pinned as well.
 */
#include "Common/CThreads.h"

#include <gtest/gtest.h>

#include <thread>

TEST(CThreadTest, StartsAwaitingAndOnShutdownTerminates)
{
    CThread* task = ONEW CThread();
    EXPECT_EQ(task->GetThreadState(), THREADSTATE_AWAITING);
    EXPECT_EQ(task->GetStartTime(), 0);
    EXPECT_FALSE(task->run());  // nothing to do, and the owner keeps it
    for (CThreadState state : {THREADSTATE_PAUSED, THREADSTATE_SLEEPING, THREADSTATE_BUSY}) {
        task->SetThreadState(state);
        EXPECT_EQ(task->GetThreadState(), state);
    }
    // Another thread stops it, as the pool's Shutdown does.
    std::thread([task] { task->OnShutdown(); }).join();
    // The join makes the other thread's write visible before the state is read here.
    EXPECT_EQ(task->GetThreadState(), THREADSTATE_TERMINATE);
    delete task;
}

TEST(CThreadTest, StateValuesAreFixed)
{
    EXPECT_EQ(THREADSTATE_TERMINATE, 0);
    EXPECT_EQ(THREADSTATE_PAUSED, 1);
    EXPECT_EQ(THREADSTATE_SLEEPING, 2);
    EXPECT_EQ(THREADSTATE_BUSY, 3);
    EXPECT_EQ(THREADSTATE_AWAITING, 4);
    EXPECT_EQ(sizeof(CThreadState), 4u);
}
