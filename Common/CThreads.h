#pragma once
// A pool task with a run state. run() of a derived task loops while GetThreadState() is not
// THREADSTATE_TERMINATE; OnShutdown(), called from the thread that stops the pool, sets that state.
// The state is written by one thread and read by another, so it is atomic.

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "Common/Threading/ThreadStarter.h"

enum CThreadState : int32_t {
    THREADSTATE_TERMINATE = 0,
    THREADSTATE_PAUSED = 1,
    THREADSTATE_SLEEPING = 2,
    THREADSTATE_BUSY = 3,
    THREADSTATE_AWAITING = 4,
};

class CThread : public ThreadBase {
public:
    CThread();
    ~CThread() override;

    // The plain CThread has nothing to do: it returns at once and stays with its owner.
    bool run() override;
    void OnShutdown() override;

    void SetThreadState(CThreadState state) { ThreadState.store(state); }
    CThreadState GetThreadState() const { return ThreadState.load(); }
    time_t GetStartTime() const { return start_time; }

protected:
    std::atomic<CThreadState> ThreadState;
    time_t start_time;  // 0 until a derived task records when it started
};
