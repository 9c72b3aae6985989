#pragma once
// The process-wide pool of POSIX threads that runs every long-lived task (ThreadStarter.h states the
// task contract). A task handed to ExecuteTask runs on a parked thread, or on a new one when none is
// parked; when run() returns the thread parks in the free set, suspended on its semaphore, and waits for
// the next task. The pool keeps a reserve of kThreadReserve parked threads (Startup, IntegrityCheck),
// reports its state (ShowStats) and at the end asks every task to stop and waits for every thread
// (Shutdown).
//
// Ending threads: a thread is told to end by marking its record DeleteAfterExit (KillFreeThreads for
// parked ones, Shutdown for all) and only a marked thread ends; it then removes its record from both sets,
// leaves its handle to be joined and frees the record. Ended threads are joined by Shutdown and by the
// next IntegrityCheck. A marked record is never handed a task. Threads the pool starts without a task count as
// active until they first park, so Shutdown also waits for threads that are still starting.
//
// Threads: every member function may be called from any thread; ThreadExit only by the worker whose
// record it is. Pool state is guarded by the recursive _mutex, a record's ExecutionTarget by its
// SetupMutex; the lock order is _mutex, then a SetupMutex. ExecuteTask pauses 10 ms under _mutex before
// waking a parked thread, so handing out tasks is serialised.
//
// Life: create the pool after CLog (every step writes debug lines), call Startup once, Shutdown once
// after the program's own tasks were told to stop, then delete it. The destructor stops nothing.

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "Common/Memory/MemSTLAlloc.h"
#include "Common/Singleton.h"
#include "Common/Threading/Mutex.h"
#include "Common/Threading/ThreadStarter.h"

// The wake-up semaphore of one worker thread.
class ThreadController {
public:
    // The semaphore starts at 0: the first Suspend waits for the first Resume.
    ThreadController();
    ~ThreadController();
    ThreadController(const ThreadController&) = delete;
    ThreadController& operator=(const ThreadController&) = delete;

    // Names the worker thread, before it first suspends.
    void Setup(pthread_t h);
    // Waits for one Resume; only the worker thread itself may suspend.
    void Suspend();
    // Wakes the worker for one pass of its loop; never called by the worker itself.
    void Resume();

    int32_t GetId() const { return thread_id; }
    pthread_t GetHandle() const { return handle; }

private:
    friend class CThreadPool;

    sem_t sem;
    pthread_t handle;
    int32_t thread_id;  // 1, 2, 3 ... in creation order over the whole process
};

// The pool's record of one worker thread.
struct Thread : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
    ThreadBase* ExecutionTarget;  // the current task or null; guarded by SetupMutex
    ThreadController ControlInterface;
    Mutex SetupMutex;      // held by StartThread until the record is complete
    bool DeleteAfterExit;  // the thread is to end; guarded by the pool's _mutex
};

class CThreadPool : public Singleton<CThreadPool> {
public:
    static const uint32_t kThreadReserve = 5;

    CThreadPool();
    ~CThreadPool();

    // Starts the reserve of threads; they park at once.
    void Startup();
    // Runs task (not null) on a parked thread or on a new one. When no thread can be created the task is
    // not run and stays with the caller (an error line says so).
    void ExecuteTask(ThreadBase* task);
    // Creates one worker for task (may be null) and returns its record, in neither set; null, with an
    // error line, when the system refuses a new thread.
    Thread* StartThread(ThreadBase* task);
    // Called by worker t after its task ended: true, it parks; false, its record is freed and it ends.
    bool ThreadExit(Thread* t);
    // Tells up to count parked threads (lowest record addresses first) to end.
    void KillFreeThreads(uint32_t count);
    // Trims or refills the reserve of parked threads according to the balance of parks and hand-overs.
    void IntegrityCheck();
    // Ends every thread: parked ones at once, busy ones after OnShutdown() made their task return.
    // Waits, printing a line every second, until all have ended, and joins them: when it returns no pool
    // thread runs any more, its thread-exit hooks included.
    void Shutdown();
    // The pool's state as debug lines.
    void ShowStats();

    uint32_t GetActiveThreadCount();
    uint32_t GetFreeThreadCount();

private:
    typedef Orvo::set<Thread*>::type ThreadSet;

    // Starts a thread with no task; it counts as active until it parks.
    void SpawnReserveThreads(uint32_t count);
    // Joins the threads that have ended so far (they may still be running their exit hooks).
    void JoinEndedThreads();

    uint32_t _threadsRequestedSinceLastCheck;  // tasks handed over since the last IntegrityCheck
    uint32_t _threadsExitedSinceLastCheck;     // task ends and thread ends since then
    uint32_t _threadsToExit;                   // threads marked to end that have not ended yet
    int32_t _threadsEaten;                     // +1 per park, -1 per hand-over
    Mutex _mutex;                              // guards everything in the pool
    ThreadSet m_activeThreads;                 // threads running a task, or starting
    ThreadSet m_freeThreads;                   // parked threads, ordered by record address
    Orvo::vector<pthread_t>::type m_endedThreads;  // threads that left both sets, not joined yet
};

#define sThreadPool CThreadPool::getSingleton()
