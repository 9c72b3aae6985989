/*
 * Keeps the descriptor-indexed tables of connections and listeners that the epoll worker reads,
 * and runs that worker as one pool task. Registration claims a slot with compare-and-swap before
 * adding the descriptor to the edge-triggered epoll set, so removal succeeds only for the object
 * that holds the slot. The worker waits on epoll with a timeout, dispatches each ready descriptor
 * through its slot, then lets the garbage collector free connections closed during the batch.
 * Stopping sets m_stopRequested and writes the eventfd; ShutdownWorker then polls m_workerRunning
 * until run() clears it on exit.
 */
#include "Common/Network/SocketMgrLinux.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Common/NGLog.h"
#include "Common/Network/ListenSocketLinux.h"
#include "Common/Network/PartialFrameBudget.h"
#include "Common/Network/Socket.h"
#include "Common/Threading/ThreadPool.h"

namespace {

// Set on the thread that runs the worker loop: its callbacks must not wait for the worker to stop.
thread_local bool t_onWorker = false;

// The tables hold kMaxDescriptors (30000) slots, so 0..29999 pass; 30000 and a negative descriptor
// from a failed socket() are refused.
bool inTable(int fd)
{
    return fd >= 0 && fd < SocketMgr::kMaxDescriptors;
}

// Edge-triggered interest carrying the descriptor; the whole data word is zeroed first.
epoll_event interestFor(int fd, uint32_t events)
{
    epoll_event event;
    memset(&event, 0, sizeof(event));
    // With EPOLLET a descriptor is reported again only after its state changes, which is why
    // serviceWritable loops on WriteCallback and the read path asks for writability again itself.
    event.events = events | EPOLLET;
    event.data.fd = fd;
    return event;
}

}  // namespace

SocketMgr::SocketMgr() : socket_count(0), m_workerRunning(false), m_stopRequested(false)
{
    // The budget is process-wide, so a limit set under an earlier manager does not carry over to
    // this one.
    PartialFrameBudget::Process().SetLimit(PartialFrameBudget::kDefaultLimit);
    for (int i = 0; i < kMaxDescriptors; ++i) {
        fds[i].store(nullptr, std::memory_order_relaxed);
        listenfds[i].store(nullptr, std::memory_order_relaxed);
    }
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0)
        sLog.Error("epoll", "Could not create the epoll set, errno %u", static_cast<unsigned>(errno));
    // The eventfd ends epoll_wait before its kWaitMilliseconds timeout; non-blocking, so the drain
    // loop in dispatch stops and a write to a full counter returns instead of blocking.
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event = interestFor(m_wakeFd, EPOLLIN);
    if (m_wakeFd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, m_wakeFd, &event) != 0)
        sLog.Error("epoll", "Could not set up the wake-up descriptor, errno %u", static_cast<unsigned>(errno));
}

SocketMgr::~SocketMgr()
{
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    if (epoll_fd >= 0)
        close(epoll_fd);
}

// ---------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------

void SocketMgr::registerSocket(SocketBase* s, uint32_t interest)
{
    const int fd = s->GetFd();
    if (!inTable(fd)) {
        sLog.Warning("epoll", "The insert fd %d is out of range.", fd);
        s->Delete();
        return;
    }
    SocketBase* expected = nullptr;
    // The swap succeeds only on an empty slot; on failure expected holds the occupant, which tells
    // a repeated registration of this object apart from a different object on a taken slot.
    if (!fds[fd].compare_exchange_strong(expected, s)) {
        if (expected == s) {
            sLog.Warning("epoll", "The socket on fd %u is already registered.", static_cast<unsigned>(fd));
            return;
        }
        sLog.Warning("epoll", "The insert fd %u is still exist.", static_cast<unsigned>(fd));
        s->Delete();
        return;
    }
    // The count rises only on a claimed slot, matching RemoveSocket and CloseAll, which lower it
    // only after clearing one.
    ++socket_count;
    epoll_event event = interestFor(fd, interest);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
        sLog.Warning("epoll", "Could not add event to epoll set on fd %u", static_cast<unsigned>(fd));
}

void SocketMgr::AddSocket(SocketBase* s)
{
    // Interest is one direction at a time: queued output waits for writability first, otherwise
    // the socket waits for input.
    registerSocket(s, s->NeedWrite() ? EPOLLOUT : EPOLLIN);
}

void SocketMgr::AddConnectingSocket(SocketBase* s)
{
    // A non-blocking connect finishes by turning writable; serviceWritable then reads its outcome.
    registerSocket(s, EPOLLOUT);
}

void SocketMgr::AddListenSocket(ListenSocketBase* s)
{
    const int fd = s->GetFd();
    ListenSocketBase* expected = nullptr;
    // Listeners have their own table, and a refused listener is left to its caller instead of
    // being deleted.
    if (!inTable(fd) || !listenfds[fd].compare_exchange_strong(expected, s)) {
        sLog.Warning("epoll", "Could not register the listening socket on fd %d.", fd);
        return;
    }
    epoll_event event = interestFor(fd, EPOLLIN);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
        sLog.Warning("epoll", "Could not add event to epoll set on fd %u", static_cast<unsigned>(fd));
}

void SocketMgr::RemoveSocket(SocketBase* s)
{
    const int fd = s->GetFd();
    SocketBase* expected = s;
    // Expecting s clears the slot only if this exact object holds it, so a stale pointer cannot
    // unregister a newer connection that got the same descriptor number.
    if (!inTable(fd) || !fds[fd].compare_exchange_strong(expected, nullptr)) {
        sLog.Warning("epoll", "Could not remove fd %u from the set due to it not existing?", static_cast<unsigned>(fd));
        return;
    }
    --socket_count;
    // Linux ignores the event argument of EPOLL_CTL_DEL, though older kernels require it to be
    // non-null.
    epoll_event event = interestFor(fd, EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLONESHOT);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, &event) != 0)
        sLog.Warning("epoll", "Could not remove fd %u from epoll set, errno %u", static_cast<unsigned>(fd),
                     static_cast<unsigned>(errno));
}

void SocketMgr::RemoveListenSocket(ListenSocketBase* s)
{
    const int fd = s->GetFd();
    ListenSocketBase* expected = s;
    if (!inTable(fd) || !listenfds[fd].compare_exchange_strong(expected, nullptr))
        return;
    epoll_event event = interestFor(fd, EPOLLIN);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, &event);
}

bool SocketMgr::IsRegistered(SocketBase* s)
{
    const int fd = s->GetFd();
    // Pointer identity: another object on the same descriptor reads as not registered.
    return inTable(fd) && fds[fd].load() == s;
}

void SocketMgr::CloseAll()
{
    // Stopped first, the worker accepts nothing while the table is emptied. On the worker itself nothing
    // else runs meanwhile either.
    ShutdownWorker();
    for (int fd = 0; fd < kMaxDescriptors; ++fd) {
        // Exchange takes each connection out in one step, so a concurrent RemoveSocket on the slot
        // fails its swap and the count is not lowered twice.
        SocketBase* s = fds[fd].exchange(nullptr);
        if (s == nullptr)
            continue;
        --socket_count;
        epoll_event event = interestFor(fd, EPOLLIN | EPOLLOUT);
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, &event);
        s->Delete();
    }
}

// ---------------------------------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------------------------------

void SocketMgr::SpawnWorkerThreads()
{
    // Check and claim in one step, so two concurrent callers cannot both start a worker.
    if (m_workerRunning.exchange(true)) {
        sLog.Warning("epoll", "The socket worker runs already.");
        return;
    }
    // Clears a stop left from an earlier ShutdownWorker; otherwise the new worker's loop would end
    // at its first test.
    m_stopRequested.store(false);
    sThreadPool.ExecuteTask(ONEW SocketWorkerThread());
}

void SocketMgr::wake()
{
    const uint64_t one = 1;
    // EAGAIN means the counter is at its maximum, so a wake-up is already pending.
    if (write(m_wakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN)
        sLog.Warning("epoll", "Could not wake the worker, errno %u", static_cast<unsigned>(errno));
}

void SocketMgr::ShutdownWorker()
{
    // Set before the wake, so the worker sees it at the loop test once out of epoll_wait.
    m_stopRequested.store(true);
    wake();
    // On the worker, waiting would never end: m_workerRunning is cleared only when run() returns.
    if (t_onWorker)
        return;
    while (m_workerRunning.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool SocketMgr::SetPartialFrameBudget(size_t bytes)
{
    PartialFrameBudget& budget = PartialFrameBudget::Process();
    // Once the worker runs, reads may already be drawing on the limit, so it stays fixed.
    if (m_workerRunning.load()) {
        sLog.Warning("epoll", "The partial-frame budget is set before the worker starts; it stays %zu bytes.",
                     budget.Limit());
        return false;
    }
    budget.SetLimit(bytes);
    return true;
}

bool SocketWorkerThread::run()
{
    SocketMgr& manager = sSocketMgr;
    t_onWorker = true;
    // Two stop paths, the pool's OnShutdown and ShutdownWorker, both checked once per batch.
    while (running.load() && !manager.m_stopRequested.load()) {
        int n = epoll_wait(manager.epoll_fd, events, SocketMgr::kMaxEvents, SocketMgr::kWaitMilliseconds);
        if (n < 0) {
            if (errno != EINTR)
                sLog.Warning("epoll", "epoll_wait failed, errno %u", static_cast<unsigned>(errno));
            // An interrupted or failed wait counts as an empty batch; the collector still runs.
            n = 0;
        }
        for (int i = 0; i < n; ++i)
            dispatch(events[i]);
        // Nothing of this batch is in use any more: closed connections can go.
        if (SocketGarbageCollector* collector = SocketGarbageCollector::getSingletonPtr())
            collector->Update();
    }
    t_onWorker = false;
    // Cleared last, so a waiting ShutdownWorker returns only after the loop and every dispatch are
    // done.
    manager.m_workerRunning.store(false);
    return true;
}

void SocketWorkerThread::OnShutdown()
{
    running.store(false);
    if (SocketMgr* manager = SocketMgr::getSingletonPtr())
        manager->wake();
}

void SocketWorkerThread::dispatch(const epoll_event& event)
{
    SocketMgr& manager = sSocketMgr;
    const int fd = event.data.fd;
    // Reading resets the eventfd counter to zero; the next read fails with EAGAIN and ends the
    // loop.
    if (fd == manager.m_wakeFd) {
        uint64_t count;
        while (read(fd, &count, sizeof(count)) > 0) {
        }
        return;
    }
    if (!inTable(fd)) {
        sLog.Warning("epoll", "Requested FD that is too high (%u)", static_cast<unsigned>(fd));
        return;
    }
    SocketBase* s = manager.fds[fd].load();
    // A connection on the descriptor takes precedence; the listener table is consulted only for an
    // empty slot.
    if (s == nullptr) {
        if (ListenSocketBase* listener = manager.listenfds[fd].load())
            listener->OnAccept();
        else
            sLog.Warning("epoll", "Returned invalid fd (no pointer) of FD %u", static_cast<unsigned>(fd));
        return;
    }
    if (event.events & (EPOLLERR | EPOLLHUP)) {
        // A failed connect goes to Disconnect; an established connection reads, so the read path
        // meets the error or end of stream.
        if (s->GetStatus() == kSocketConnecting)
            s->Disconnect();
        else
            s->ReadCallback(0);
    } else if (event.events & EPOLLIN) {
        s->ReadCallback(0);
        if (s->NeedWrite() && s->IsConnected())
            s->SetSendEvent();
    } else if (event.events & EPOLLOUT) {
        serviceWritable(s, fd);
    }
}

void SocketWorkerThread::serviceWritable(SocketBase* s, int fd)
{
    if (s->GetStatus() == kSocketConnecting) {
        int error = 0;
        socklen_t length = sizeof(error);
        // SO_ERROR holds the connect's outcome: 0 on success, otherwise its errno, such as
        // ECONNREFUSED, which leads to Disconnect.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            s->Disconnect();
            return;
        }
        epoll_event event = interestFor(fd, EPOLLIN);
        if (epoll_ctl(sSocketMgr.epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0)
            sLog.Warning("epoll", "Could not remove fd %u from epoll set, errno %u", static_cast<unsigned>(fd),
                         static_cast<unsigned>(errno));
        s->_OnConnect();
        return;
    }
    // NeedWrite is asked once per round: a message queued after that answer is seen by UnsetSendEvent,
    // under the lock senders take. Asking again here could see it, skip UnsetSendEvent and leave the
    // socket waiting for an edge that never comes (it is writable already).
    bool pending = true;
    // If the first WriteCallback returns false, pending stays true, so UnsetSendEvent is skipped
    // and the socket keeps its write interest.
    while (s->WriteCallback()) {
        pending = s->NeedWrite();
        if (!pending)
            break;
    }
    if (!pending && s->IsConnected())
        s->UnsetSendEvent();
}
