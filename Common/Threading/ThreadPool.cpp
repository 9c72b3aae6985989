/*
 * Implements the pool as one loop that every worker runs, plus the bookkeeping calls around it. A
 * worker is created by StartThread, runs whatever ExecutionTarget holds, reports to ThreadExit and
 * then sleeps on its semaphore. ExecuteTask and KillFreeThreads write ExecutionTarget under
 * SetupMutex before waking it, so the loop's next read finds either a task or null. ThreadExit
 * decides between parking and ending; IntegrityCheck and Shutdown drive the ending through
 * KillFreeThreads and the DeleteAfterExit mark. _threadsEaten is the balance that IntegrityCheck
 * steers towards kThreadReserve.
 */
#include "Common/Threading/ThreadPool.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Common/Assert.h"
#include "Common/NGLog.h"

namespace {

// Thread numbers handed out so far; written under the pool's _mutex.
int32_t threadid_count = 0;

// The body of every pool thread: run the current task, then park until resumed or end when told to.
void* threadProc(void* param)
{
    Thread* t = static_cast<Thread*>(param);
    {
        // Waits until StartThread has filled the record in.
        Guard<Mutex> guard(t->SetupMutex);
        sLog.Debug("ThreadPool", "Thread %u started.", static_cast<unsigned>(t->ControlInterface.GetId()));
    }
    for (;;) {
        ThreadBase* task;
        {
            Guard<Mutex> guard(t->SetupMutex);
            // Read under the lock so that a task stored by ExecuteTask before Resume is seen. A
            // null here means the thread was woken only to reach ThreadExit, which ends it when
            // KillFreeThreads marked it.
            task = t->ExecutionTarget;
        }
        if (task != nullptr) {
            bool poolOwnsTask = task->run();
            {
                // Shutdown calls OnShutdown under this lock: the task is not deleted under its feet.
                Guard<Mutex> guard(t->SetupMutex);
                t->ExecutionTarget = nullptr;
            }
            // When run() returned false the task stays alive for its owner, and the record no
            // longer names it.
            if (poolOwnsTask)
                delete task;
        }
        // A reserve thread started with no task comes straight here on its first pass and parks.
        if (!CThreadPool::getSingleton().ThreadExit(t))
            return nullptr;  // t is gone
        // A Resume posted before this wait is not lost, because the semaphore keeps the count.
        t->ControlInterface.Suspend();
    }
}

}  // namespace

ThreadController::ThreadController() : handle(0), thread_id(0)
{
    // The second argument 0 keeps the semaphore private to this process's threads.
    sem_init(&sem, 0, 0);
}

ThreadController::~ThreadController()
{
    sem_destroy(&sem);
}

void ThreadController::Setup(pthread_t h)
{
    handle = h;
}

void ThreadController::Suspend()
{
    ASSERT(pthread_equal(pthread_self(), handle));
    // Retried when a signal interrupts the wait, so the worker leaves only on a real post.
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
}

void ThreadController::Resume()
{
    ASSERT(!pthread_equal(pthread_self(), handle));
    sem_post(&sem);
}

CThreadPool::CThreadPool()
    : _threadsRequestedSinceLastCheck(0), _threadsExitedSinceLastCheck(0), _threadsToExit(0), _threadsEaten(0)
{
}

CThreadPool::~CThreadPool()
{
    Guard<Mutex> guard(_mutex);
    m_activeThreads.clear();
    m_freeThreads.clear();
}

void CThreadPool::Startup()
{
    SpawnReserveThreads(kThreadReserve);
    sLog.Debug("ThreadPool", "Startup, launched %u threads.", kThreadReserve);
}

void CThreadPool::SpawnReserveThreads(uint32_t count)
{
    Guard<Mutex> guard(_mutex);
    for (uint32_t i = 0; i < count; ++i) {
        // StartThread locks _mutex again, which the recursive lock allows while this guard is
        // held.
        Thread* t = StartThread(nullptr);
        if (t == nullptr)
            return;
        m_activeThreads.insert(t);
    }
}

void CThreadPool::ExecuteTask(ThreadBase* task)
{
    ASSERT(task != nullptr);
    Guard<Mutex> guard(_mutex);
    ++_threadsRequestedSinceLastCheck;
    // Paired with the +1 the worker adds in ThreadExit when it parks again: after Startup the
    // balance is 5, a hand-over makes it 4, and the task's end makes it 5 again.
    --_threadsEaten;

    Thread* t = nullptr;
    for (ThreadSet::iterator it = m_freeThreads.begin(); it != m_freeThreads.end(); ++it) {
        // Marked records are skipped, which keeps the rule that a thread told to end never
        // receives a task.
        if (!(*it)->DeleteAfterExit) {
            t = *it;
            m_freeThreads.erase(it);
            break;
        }
    }
    if (t != nullptr) {
        {
            Guard<Mutex> setup(t->SetupMutex);
            // Written before Resume so that the woken thread's locked read in threadProc finds it.
            t->ExecutionTarget = task;
        }
        task->THREAD_HANDLE = t->ControlInterface.GetHandle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        t->ControlInterface.Resume();
        sLog.Debug("ThreadPool", "Thread %u left the thread pool.", static_cast<unsigned>(t->ControlInterface.GetId()));
    } else {
        t = StartThread(task);
        if (t == nullptr) {
            ++_threadsEaten;  // nothing was handed over
            sLog.Error("ThreadPool", "No thread for task at %p: it was not started.", static_cast<void*>(task));
            return;
        }
    }
    sLog.Debug("ThreadPool", "Thread %u is now executing task at %p.", static_cast<unsigned>(t->ControlInterface.GetId()),
               static_cast<void*>(task));
    m_activeThreads.insert(t);
}

Thread* CThreadPool::StartThread(ThreadBase* task)
{
    Thread* t = ONEW Thread;
    t->ExecutionTarget = task;
    t->DeleteAfterExit = false;

    Guard<Mutex> guard(_mutex);
    int err;
    {
        // The new thread waits on SetupMutex until the record is complete.
        Guard<Mutex> setup(t->SetupMutex);
        pthread_t handle;
        // pthread_create returns the error number instead of setting errno, hence strerror(err)
        // below.
        err = pthread_create(&handle, nullptr, threadProc, t);
        if (err == 0) {
            if (task != nullptr)
                task->THREAD_HANDLE = handle;
            t->ControlInterface.Setup(handle);
            t->ControlInterface.thread_id = ++threadid_count;
        }
    }
    if (err != 0) {
        sLog.Error("ThreadPool", "Cannot create a thread: %s.", strerror(err));
        delete t;
        return nullptr;
    }
    return t;
}

bool CThreadPool::ThreadExit(Thread* t)
{
    {
        Guard<Mutex> guard(_mutex);
        // A thread started without a task leaves the active set here, on its first park.
        m_activeThreads.erase(t);
        if (!t->DeleteAfterExit) {
            ++_threadsExitedSinceLastCheck;
            ++_threadsEaten;
            ThreadSet::iterator found = m_freeThreads.find(t);
            if (found != m_freeThreads.end())
                printf("Thread %u duplicated with thread %u\n",
                       static_cast<unsigned>((*found)->ControlInterface.GetId()),
                       static_cast<unsigned>(t->ControlInterface.GetId()));
            m_freeThreads.insert(t);
            sLog.Debug("ThreadPool", "Thread %u entered the free pool.",
                       static_cast<unsigned>(t->ControlInterface.GetId()));
            return true;
        }
        if (_threadsToExit > 0)
            --_threadsToExit;
        ++_threadsExitedSinceLastCheck;
        // A parked thread ended by KillFreeThreads is still in the free set. It removes itself
        // here, and that is what Shutdown's wait loop watches for.
        m_freeThreads.erase(t);
        m_endedThreads.push_back(t->ControlInterface.GetHandle());
    }
    // Freed outside _mutex; the worker does not touch the record after this.
    delete t;
    return false;
}

void CThreadPool::KillFreeThreads(uint32_t count)
{
    sLog.Debug("ThreadPool", "Killing %u excess threads.", count);
    Guard<Mutex> guard(_mutex);
    uint32_t told = 0;
    // The set is not changed here: each thread that is told to end erases itself in ThreadExit, so
    // the iterator stays valid.
    for (ThreadSet::iterator it = m_freeThreads.begin(); it != m_freeThreads.end() && told < count; ++it) {
        Thread* t = *it;
        if (t->DeleteAfterExit)
            continue;  // already ending: it leaves the set by itself
        {
            Guard<Mutex> setup(t->SetupMutex);
            // Cleared so that the woken thread finds no task and goes straight to ThreadExit,
            // which sees the mark and ends it.
            t->ExecutionTarget = nullptr;
        }
        t->DeleteAfterExit = true;
        ++_threadsToExit;
        t->ControlInterface.Resume();
        ++told;
    }
}

void CThreadPool::JoinEndedThreads()
{
    Orvo::vector<pthread_t>::type ended;
    {
        Guard<Mutex> guard(_mutex);
        // Swapped so that the lock is held only for the take; handles that arrive later wait for
        // the next call.
        ended.swap(m_endedThreads);
    }
    // Outside the lock: an ending thread may still take it in its exit hooks.
    for (pthread_t handle : ended)
        pthread_join(handle, nullptr);
}

void CThreadPool::IntegrityCheck()
{
    JoinEndedThreads();
    Guard<Mutex> guard(_mutex);
    const int32_t reserve = static_cast<int32_t>(kThreadReserve);
    int32_t gobbled = _threadsEaten;
    // A negative balance means more hand-overs than parks, so the reserve is refilled past it: at
    // -2 this spawns 7 threads and resets the count to 0.
    if (gobbled < 0) {
        uint32_t spawn = static_cast<uint32_t>(reserve - gobbled);
        _threadsEaten = 0;
        sLog.Debug("ThreadPool", "IntegrityCheck: (gobbled < 0) Spawning %u threads.", spawn);
        SpawnReserveThreads(spawn);
    } else if (gobbled < reserve) {
        // At 3 this spawns 2; the count is left for those threads to raise as they park.
        uint32_t spawn = static_cast<uint32_t>(reserve - gobbled);
        sLog.Debug("ThreadPool", "IntegrityCheck: (gobbled <= 5) Spawning %u threads.", spawn);
        SpawnReserveThreads(spawn);
    } else if (gobbled == reserve) {
        sLog.Debug("ThreadPool", "IntegrityCheck: Perfect!");
    } else {
        // At 8 this tells 3 parked threads to end and lowers the count to 5 at once, since an
        // ending thread's ThreadExit does not touch it.
        uint32_t excess = static_cast<uint32_t>(gobbled - reserve);
        sLog.Debug("ThreadPool", "IntegrityCheck: (gobbled > 5) Killing %u threads.", excess);
        KillFreeThreads(excess);
        _threadsEaten -= static_cast<int32_t>(excess);
    }
    _threadsRequestedSinceLastCheck = 0;
    _threadsExitedSinceLastCheck = 0;
}

void CThreadPool::Shutdown()
{
    {
        Guard<Mutex> guard(_mutex);
        sLog.Debug("ThreadPool", "Shutting down %u threads.",
                   static_cast<unsigned>(m_freeThreads.size() + m_activeThreads.size()));
        // Called under _mutex; the recursive lock lets KillFreeThreads take it again.
        KillFreeThreads(static_cast<uint32_t>(m_freeThreads.size()));
        for (Thread* t : m_activeThreads) {
            if (!t->DeleteAfterExit) {
                t->DeleteAfterExit = true;
                ++_threadsToExit;
            }
            Guard<Mutex> setup(t->SetupMutex);
            if (t->ExecutionTarget != nullptr)
                t->ExecutionTarget->OnShutdown();
        }
    }
    // Starting at now makes the first pass of the wait print the remaining count at once.
    std::chrono::steady_clock::time_point nextReport = std::chrono::steady_clock::now();
    for (;;) {
        {
            Guard<Mutex> guard(_mutex);
            // Both sets empty means every worker has passed the ending path of ThreadExit; their
            // handles still need the join below.
            if (m_freeThreads.empty() && m_activeThreads.empty())
                break;
            if (std::chrono::steady_clock::now() >= nextReport) {
                sLog.Debug("ThreadPool", "%u threads remaining...",
                           static_cast<unsigned>(m_freeThreads.size() + m_activeThreads.size()));
                nextReport += std::chrono::seconds(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    JoinEndedThreads();
}

void CThreadPool::ShowStats()
{
    Guard<Mutex> guard(_mutex);
    const uint32_t requested = _threadsRequestedSinceLastCheck;
    const uint32_t exited = _threadsExitedSinceLastCheck;
    // Both sides are offset by one, so a quiet interval gives 100% and no division by zero: 3
    // requested and 1 exited give 4 / 2 * 100 = 200%.
    const float ratio = (static_cast<float>(requested) + 1.0f) / (static_cast<float>(exited) + 1.0f) * 100.0f;
    sLog.Debug("ThreadPool", "============ ThreadPool Status =============");
    sLog.Debug("ThreadPool", "Active Threads: %u", static_cast<unsigned>(m_activeThreads.size()));
    sLog.Debug("ThreadPool", "Suspended Threads: %u", static_cast<unsigned>(m_freeThreads.size()));
    sLog.Debug("ThreadPool", "Requested-To-Freed Ratio: %.3f%% (%u/%u)", static_cast<double>(ratio), requested, exited);
    sLog.Debug("ThreadPool", "Eaten Count: %d (negative is bad!)", _threadsEaten);
    sLog.Debug("TrheadPool", "============================================");
}

uint32_t CThreadPool::GetActiveThreadCount()
{
    Guard<Mutex> guard(_mutex);
    return static_cast<uint32_t>(m_activeThreads.size());
}

uint32_t CThreadPool::GetFreeThreadCount()
{
    Guard<Mutex> guard(_mutex);
    return static_cast<uint32_t>(m_freeThreads.size());
}
