#pragma once
// The base of every task the thread pool runs (Common/Threading/ThreadPool.h).
//
// A task is created with ONEW and handed to CThreadPool::ExecuteTask. Its run() executes on a pool
// thread, with THREAD_HANDLE already set to that thread. The result of run() decides ownership: true,
// the pool deletes the task right after run() returns; false, the pool forgets it and its owner deletes it.
//
// OnShutdown() is called by the thread that shuts the pool down, while run() may still be executing on
// the task's own thread: an override may only flip state that run() polls (atomically), and run() must
// return soon after.

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include "Common/Memory/MemAllocObj.h"
#include "Common/NGLog.h"

class ThreadBase : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    ThreadBase() : THREAD_HANDLE(0) {}
    virtual ~ThreadBase() {}
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    virtual bool run() = 0;
    virtual void OnShutdown() {}

    // Binds the task's thread to processor nCpu alone. An index outside the online processors is refused
    // with an error line; a binding the kernel rejects is printed and otherwise ignored.
    void SetAffinity(int nCpu)
    {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (nCpu < 0 || nCpu >= online || nCpu >= CPU_SETSIZE) {
            sLog.Error("ThreadPool", "SetAffinity: processor %d is not one of the %ld online processors.", nCpu,
                       online);
            return;
        }
        cpu_set_t mask;
        CPU_ZERO(&mask);
        CPU_SET(nCpu, &mask);
        if (pthread_setaffinity_np(THREAD_HANDLE, sizeof(mask), &mask) != 0)
            printf("pthread_setaffinity_np fail:%d.\n", nCpu);
    }

    pthread_t THREAD_HANDLE;
};
