#pragma once
// The epoll socket manager: a table of registered connections and listening sockets indexed by
// descriptor, and one worker thread from the pool that waits on epoll and hands readiness to them.
//
// Every registration is edge-triggered and carries the descriptor as the event's data. Descriptors
// 0..kMaxDescriptors-1 fit the tables; any other is refused at registration (a warning, and a connection
// is handed to its Delete()). The slots are atomics, so any thread may register and remove while the
// worker reads them; a connection removed while the worker may be inside one of its callbacks is freed
// later by the garbage collector (Common/Network/Socket.h), never here.
//
// Dispatch of one event: errors and hang-ups first (Disconnect() while connecting, else ReadCallback),
// then readable (ReadCallback, then SetSendEvent() when output waits), then writable (connect completion
// or the write loop). An event that is both readable and writable counts as readable only: interest is
// either EPOLLIN or EPOLLOUT, and the read path asks for writability again when output waits.
//
// Registering the same object twice warns "The socket on fd %u is already registered." and changes
// nothing. This is deliberate: the object on the slot is the live connection, which deleting (as for
// another object on an occupied slot) would close under its owner.
//
// Partial frames: every connection's read buffer takes its growth from the process's PartialFrameBudget
// (Common/Network/PartialFrameBudget.h, default 256 MiB). SetPartialFrameBudget changes it before the
// worker starts; each new manager starts from the default.
//
// Life: create the manager (it owns the epoll descriptor), set the budget if the default does not suit,
// register, SpawnWorkerThreads() once. CloseAll() may come before or after the worker is stopped (the
// pool's Shutdown or ShutdownWorker()): it stops the worker itself first. Delete the manager only once the
// worker has stopped.

#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>

#include <atomic>

#include "Common/Singleton.h"
#include "Common/Threading/ThreadStarter.h"

class SocketBase;
class ListenSocketBase;

class SocketMgr : public Singleton<SocketMgr> {
public:
    static const int kMaxDescriptors = 30000;
    static const int kMaxEvents = 4096;
    static const int kWaitMilliseconds = 5000;

    SocketMgr();
    ~SocketMgr();

    void AddSocket(SocketBase* s);
    // A socket whose non-blocking connect is in progress: it waits for writability.
    void AddConnectingSocket(SocketBase* s);
    void AddListenSocket(ListenSocketBase* s);
    void RemoveSocket(SocketBase* s);
    void RemoveListenSocket(ListenSocketBase* s);
    bool IsRegistered(SocketBase* s);

    // Stops the worker (ShutdownWorker), then unregisters every connection (slot and epoll set) and calls
    // its Delete(); the collector frees them. From a connection callback the worker stops after its batch.
    void CloseAll();
    // Starts the worker thread on the pool, unless one runs already (a warning then).
    void SpawnWorkerThreads();
    // Tells the worker to stop, wakes it and waits until it has left its loop. Nothing when none runs.
    // Called from a connection callback (on the worker itself) it does not wait for itself: the worker
    // stops once the current batch of events is done.
    void ShutdownWorker();
    bool WorkerRunning() const { return m_workerRunning.load(); }

    // The limit of the bytes all connections may hold in partial frames. False, with a warning and
    // nothing changed, once the worker runs.
    bool SetPartialFrameBudget(size_t bytes);

    int GetEpollFd() const { return epoll_fd; }
    // Connections registered now.
    int Count() const { return socket_count.load(); }

private:
    friend class SocketWorkerThread;

    void registerSocket(SocketBase* s, uint32_t interest);
    // Wakes the worker out of its wait.
    void wake();

    int epoll_fd;
    std::atomic<SocketBase*> fds[kMaxDescriptors];
    std::atomic<ListenSocketBase*> listenfds[kMaxDescriptors];
    std::atomic<int> socket_count;
    int m_wakeFd;  // an eventfd in the epoll set; a write ends the worker's wait early
    std::atomic<bool> m_workerRunning;
    std::atomic<bool> m_stopRequested;
};

#define sSocketMgr SocketMgr::getSingleton()

// The worker: one pool task that waits on epoll and dispatches until it is told to stop.
class SocketWorkerThread : public ThreadBase {
public:
    // Running from its creation, so that a shutdown that comes before run() starts is not lost.
    SocketWorkerThread() : running(true) {}

    bool run() override;
    void OnShutdown() override;

private:
    void dispatch(const epoll_event& event);
    void serviceWritable(SocketBase* s, int fd);

    epoll_event events[SocketMgr::kMaxEvents];
    std::atomic<bool> running;
};
