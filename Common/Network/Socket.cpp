/*
 * Implements SocketBase's life cycle, frame reassembly and batched writes, and the delayed
 * collector. The worker enters through ReadCallback and WriteCallback: reads fill m_read,
 * deliverFrames cuts whole frames off its front, and a Send made during a read is written by
 * flushAfterRead without an epoll round. Disconnect lets only its first caller through and hands
 * the object to SocketGarbageCollector, whose Update deletes it once its delay has passed.
 */
#include "Common/Network/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "Common/NGLog.h"
#include "Common/Network/SocketMgrLinux.h"
#include "Common/Network/SocketOpsLinux.h"

namespace {

// The connection whose ReadCallback runs on this thread: a Send from its OnFrame needs no epoll round,
// the read path writes right after.
thread_local SocketBase* t_readingSocket = nullptr;

// Reads an unsigned big-endian field of `bytes` bytes: the two bytes 0x01 0x02 give 258.
uint32_t readBig(const char* at, size_t bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = value << 8 | static_cast<unsigned char>(at[i]);
    return value;
}

// A monotonic clock keeps collector deadlines unaffected by changes to the wall clock.
int64_t monotonicMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

SocketBase::SocketBase(int fd, FrameKind frameKind)
    : m_fd(fd),
      m_frameKind(frameKind),
      m_status(kSocketIdle),
      m_closing(false),
      m_connectReported(false),
      m_read(PartialFrameBudget::Process()),
      m_writeBatchCount(0),
      m_writeOffset(0),
      m_sendEventSet(false)
{
    memset(&m_peer, 0, sizeof(m_peer));
    // A -1 descriptor is kept as it is, so that registration refuses it later.
    if (m_fd >= 0) {
        SocketOps::Nonblocking(m_fd);
        SocketOps::DisableBuffering(m_fd);
    }
}

SocketBase::~SocketBase()
{
    // References held by a partly written batch and by queued messages are dropped only here;
    // Disconnect leaves them alone.
    for (size_t i = 0; i < m_writeBatchCount; ++i)
        m_writeBatch[i]->releaseRef();
    while (SocketMsg* msg = m_sendQueue.Pop())
        msg->releaseRef();
    // Disconnect has shut down a socket that carried traffic; closing ends nothing else.
    if (m_fd >= 0)
        close(m_fd);
}

// ---------------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------------

bool SocketBase::Connect(const char* address, uint16_t port)
{
    // Only an idle object that is not closing may connect; a refusal here closes nothing.
    if (m_status.load() != kSocketIdle || m_closing.load())
        return false;
    sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // Bad input still goes through Delete, so the object ends in the collector and never needs a
    // direct delete.
    if (m_fd < 0 || address == nullptr || inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
        Delete();
        return false;
    }
    m_peer = peer;
    m_status.store(kSocketConnecting);
    // Even a connect that completes at once is finished by the worker, so OnConnect always runs there.
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0 && errno != EINPROGRESS) {
        Delete();
        return false;
    }
    sSocketMgr.AddConnectingSocket(this);
    // A refused registration runs Delete, which sets m_closing, so the caller gets false.
    return !m_closing.load();
}

void SocketBase::Accept(const sockaddr_in* peer)
{
    if (peer != nullptr)
        m_peer = *peer;
    // Status is connected before registration, so ReadCallback's IsConnected check passes as soon
    // as the worker sees the socket.
    m_status.store(kSocketConnected);
    sSocketMgr.AddSocket(this);
    // After a refused registration Disconnect has already run, so OnConnect is not called.
    if (!m_closing.load())
        reportConnect();
}

void SocketBase::_OnConnect()
{
    m_status.store(kSocketConnected);
    reportConnect();
}

void SocketBase::reportConnect()
{
    // The flag is set before the hook, so a Disconnect from inside OnConnect still calls
    // OnDisconnect.
    m_connectReported.store(true);
    OnConnect();
}

void SocketBase::Disconnect()
{
    // exchange lets only the first caller through, whatever thread it runs on.
    if (m_closing.exchange(true))
        return;
    uint8_t previous;
    {
        // Taking m_writeLock waits out any PostEvent in progress; later ones see m_closing and
        // return, so no interest change follows the removal.
        Guard<Mutex> guard(m_writeLock);
        previous = m_status.exchange(kSocketClosed);
    }
    SocketMgr* manager = SocketMgr::getSingletonPtr();
    if (manager != nullptr && manager->IsRegistered(this))
        manager->RemoveSocket(this);
    // A socket that never connected carries no traffic to end; its descriptor closes with the object.
    if (m_fd >= 0 && previous != kSocketIdle)
        shutdown(m_fd, SHUT_RDWR);
    // OnDisconnect pairs with OnConnect, or ends a failed connect in progress; an idle socket or a
    // refused accepted one hears neither.
    if (previous == kSocketConnecting || m_connectReported.load())
        OnDisconnect();
    sSocketGarbageCollector.QueueSocket(this);
}

void SocketBase::Delete()
{
    Disconnect();
}

// ---------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------

uint32_t SocketBase::frameSizeField() const
{
    return m_frameKind == kFrameServer ? 4 : 2;
}

bool SocketBase::deliverFrames()
{
    // Raw mode hands on all held bytes without framing or trimming.
    if (m_frameKind == kFrameRaw) {
        const size_t held = m_read.Size();
        OnFrame(m_read.Data(), static_cast<uint32_t>(held));
        m_read.Consume(held);
        return true;
    }
    const size_t sizeField = frameSizeField();
    const uint32_t limit = m_frameKind == kFrameServer ? SocketMsg::kMaxServerFrameSize : SocketMsg::kMaxClientFrameSize;
    // Stops once a hook has closed the connection, leaving later frames unread.
    while (m_read.Size() >= sizeField && !m_closing.load()) {
        const uint32_t size = readBig(m_read.Data(), sizeField);
        // The size counts the bytes after the field and must at least cover the opcode; the check
        // comes before any growth, so a bad announcement costs no memory.
        if (size < 2 || size > limit) {
            sLog.Warning("Socket", "Frame of %u bytes on fd %d is out of bounds; closing.", size, m_fd);
            return false;
        }
        // Example: a client frame whose field reads 10 spans 2 + 10 = 12 bytes.
        const size_t frameLength = sizeField + size;
        if (m_read.Size() < frameLength)
            break;
        // The frame pointer is valid only until Consume, which may reset the offsets.
        OnFrame(m_read.Data(), static_cast<uint32_t>(frameLength));
        m_read.Consume(frameLength);
    }
    // Trimming after consumption, when least is held, gives the best chance of shrinking.
    m_read.Trim();
    return true;
}

bool SocketBase::makeReadRoom()
{
    // The frame at the front was checked against its kind's limit when its size field arrived.
    const size_t sizeField = frameSizeField();
    // Raw sockets and a front without a complete size field pass 0, so MakeRoom just doubles.
    const size_t frameLength =
        m_frameKind != kFrameRaw && m_read.Size() >= sizeField ? sizeField + readBig(m_read.Data(), sizeField) : 0;
    const ReadBuffer::Outcome outcome = m_read.MakeRoom(frameLength);
    if (outcome == ReadBuffer::kRoomReady)
        return true;
    char peer[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &m_peer.sin_addr, peer, sizeof(peer));
    const PartialFrameBudget& budget = PartialFrameBudget::Process();
    if (outcome == ReadBuffer::kOverBudget)
        sLog.Warning("Socket",
                     "Closing %s:%u (fd %d): a partial frame of %zu bytes (%zu arrived) needs a read buffer of %zu "
                     "bytes, which would pass the partial-frame budget of %zu bytes (%zu held).",
                     peer, static_cast<unsigned>(ntohs(m_peer.sin_port)), m_fd, frameLength, m_read.Size(),
                     m_read.Wanted(), budget.Limit(), budget.Held());
    else
        sLog.Warning("Socket",
                     "Closing %s:%u (fd %d): could not grow the read buffer to %zu bytes for a frame of %zu bytes "
                     "(%zu arrived).",
                     peer, static_cast<unsigned>(ntohs(m_peer.sin_port)), m_fd, m_read.Wanted(), frameLength,
                     m_read.Size());
    return false;
}

void SocketBase::ReadCallback(uint32_t)
{
    if (!IsConnected())
        return;
    // Marks this thread, so a Send from OnFrame skips the epoll request and flushAfterRead writes
    // instead.
    t_readingSocket = this;
    for (;;) {
        if (!makeReadRoom()) {
            m_read.Free();  // first: the heap may be short, and closing allocates a little
            Disconnect();
            break;
        }
        // recv fills only the room MakeRoom secured; the loop runs until EAGAIN because the
        // interest is edge-triggered.
        const ssize_t got = recv(m_fd, m_read.Room(), m_read.RoomSize(), 0);
        if (got > 0) {
            m_read.Filled(static_cast<size_t>(got));
            if (!deliverFrames()) {
                Disconnect();
                break;
            }
            // OnFrame may have disconnected; nothing more is read.
            if (m_closing.load())
                break;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        Disconnect();  // end of stream or a socket error
        break;
    }
    t_readingSocket = nullptr;
    // Nothing reads a closed connection again: its bytes and their share of the budget go now, not when
    // the collector frees the object.
    if (m_closing.load())
        m_read.Free();
    flushAfterRead();
}

// ---------------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------------

bool SocketBase::Send(SocketMsg* msg)
{
    if (msg == nullptr || !IsConnected())
        return false;
    msg->addRef();
    m_sendQueue.Push(msg);
    // On the reading thread the message waits for flushAfterRead; any other thread must ask the
    // worker for EPOLLOUT.
    if (t_readingSocket == this)
        return true;
    Guard<Mutex> guard(m_writeLock);
    // This check under m_writeLock pairs with UnsetSendEvent's NeedWrite check, so a message
    // pushed while the worker drops EPOLLOUT is still written.
    if (!m_sendEventSet)
        SetSendEvent();
    return true;
}

bool SocketBase::NeedWrite()
{
    // A partly written batch counts even when the queue is empty.
    return m_writeBatchCount > 0 || !m_sendQueue.Empty();
}

void SocketBase::fillWriteBatch()
{
    while (m_writeBatchCount < kMaxWriteBatch) {
        SocketMsg* msg = m_sendQueue.Pop();
        if (msg == nullptr)
            break;
        m_writeBatch[m_writeBatchCount++] = msg;
    }
}

bool SocketBase::WriteCallback()
{
    if (!IsConnected())
        return false;
    fillWriteBatch();
    // Nothing to write is no reason to stop: the caller's NeedWrite decides. Only EAGAIN (an edge will
    // follow) or a closed socket end the worker's write loop with false.
    if (m_writeBatchCount == 0)
        return true;
    iovec parts[kMaxWriteBatch];
    for (size_t i = 0; i < m_writeBatchCount; ++i) {
        // Only the oldest message can be partly written, so only it is offset.
        const size_t skip = i == 0 ? m_writeOffset : 0;
        parts[i].iov_base = m_writeBatch[i]->getData() + skip;
        parts[i].iov_len = static_cast<size_t>(m_writeBatch[i]->getSize()) - skip;
    }
    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = parts;
    message.msg_iovlen = m_writeBatchCount;
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    ssize_t written = sendmsg(m_fd, &message, MSG_NOSIGNAL);
    if (written < 0) {
        if (errno == EINTR)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            Disconnect();
        return false;
    }
    size_t done = 0;
    size_t left = static_cast<size_t>(written);
    // Fully written messages are released oldest first; what is left of `written` falls inside the
    // first unfinished one.
    while (done < m_writeBatchCount && left >= parts[done].iov_len) {
        left -= parts[done].iov_len;
        m_writeBatch[done++]->releaseRef();
    }
    // Example: messages of 10 and 20 bytes at offset 0 with 15 written: the first is released, and
    // 5 becomes the offset into the second. When none completed, left adds to the old offset.
    m_writeOffset = done < m_writeBatchCount ? (done == 0 ? m_writeOffset : 0) + left : 0;
    if (done > 0) {
        memmove(m_writeBatch, m_writeBatch + done, (m_writeBatchCount - done) * sizeof(SocketMsg*));
        m_writeBatchCount -= done;
    }
    return true;
}

void SocketBase::flushAfterRead()
{
    // Stops when the queue drains, at EAGAIN or on closing; EINTR returns true and simply retries.
    while (IsConnected() && NeedWrite() && WriteCallback()) {
    }
}

void SocketBase::SetSendEvent()
{
    Guard<Mutex> guard(m_writeLock);
    m_sendEventSet = true;
    PostEvent(EPOLLOUT);
}

void SocketBase::UnsetSendEvent()
{
    Guard<Mutex> guard(m_writeLock);
    // Re-checked under the lock Send takes, closing the gap between the worker's last write and
    // this call.
    if (NeedWrite()) {
        // Queued after the worker's last look: ask again, which re-arms the edge.
        PostEvent(EPOLLOUT);
        return;
    }
    m_sendEventSet = false;
    PostEvent(EPOLLIN);
}

void SocketBase::PostEvent(uint32_t events)
{
    Guard<Mutex> guard(m_writeLock);
    // Checked under the lock Disconnect takes, so no interest is set once closing has begun.
    if (m_closing.load())
        return;
    epoll_event event;
    memset(&event, 0, sizeof(event));
    // EPOLL_CTL_MOD replaces the whole mask, so EPOLLET is added on every call.
    event.events = events | EPOLLET;
    event.data.fd = m_fd;
    if (epoll_ctl(sSocketMgr.GetEpollFd(), EPOLL_CTL_MOD, m_fd, &event) != 0)
        sLog.Warning("epoll", "Could not change events of fd %d, errno %u", m_fd, static_cast<unsigned>(errno));
}

// ---------------------------------------------------------------------------------------------------
// Garbage collector
// ---------------------------------------------------------------------------------------------------

SocketGarbageCollector::SocketGarbageCollector(uint32_t delayMilliseconds) : m_delayMilliseconds(delayMilliseconds) {}

SocketGarbageCollector::~SocketGarbageCollector()
{
    // Frees every connection left, whatever its deadline; the worker must have stopped.
    for (DeletionQueue::iterator it = deletionQueue.begin(); it != deletionQueue.end(); ++it)
        delete it->first;
    deletionQueue.clear();
}

void SocketGarbageCollector::QueueSocket(SocketBase* s)
{
    Guard<Mutex> guard(lock);
    // insert ignores a key already present, so queueing twice keeps the first deadline.
    deletionQueue.insert(DeletionQueue::value_type(s, monotonicMilliseconds() + m_delayMilliseconds));
}

void SocketGarbageCollector::Update()
{
    // Due connections are deleted after the lock is released, so destructors do not block
    // QueueSocket on other threads.
    Orvo::vector<SocketBase*>::type due;
    {
        Guard<Mutex> guard(lock);
        if (deletionQueue.empty())
            return;
        const int64_t now = monotonicMilliseconds();
        for (DeletionQueue::iterator it = deletionQueue.begin(); it != deletionQueue.end();) {
            // Example: a connection queued at 1000 ms with the default 5000 ms delay is deleted by
            // the first Update at or after 6000 ms.
            if (it->second <= now) {
                due.push_back(it->first);
                it = deletionQueue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (SocketBase* s : due)
        delete s;
}

size_t SocketGarbageCollector::Pending()
{
    Guard<Mutex> guard(lock);
    return deletionQueue.size();
}
