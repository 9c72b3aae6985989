#include "Common/Network/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "Common/Memory/MemJeAlloc.h"
#include "Common/NGLog.h"
#include "Common/Network/SocketMgrLinux.h"
#include "Common/Network/SocketOpsLinux.h"

namespace {

const size_t kInitialReadCapacity = 64 * 1024;
const size_t kMinReadRoom = 4096;

// The connection whose ReadCallback runs on this thread: a Send from its OnFrame needs no epoll round,
// the read path writes right after.
thread_local SocketBase* t_readingSocket = nullptr;

uint32_t readBig(const char* at, size_t bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = value << 8 | static_cast<unsigned char>(at[i]);
    return value;
}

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
      m_readBuffer(nullptr),
      m_readCapacity(0),
      m_readStart(0),
      m_readEnd(0),
      m_writeBatchCount(0),
      m_writeOffset(0),
      m_sendEventSet(false)
{
    memset(&m_peer, 0, sizeof(m_peer));
    if (m_fd >= 0) {
        SocketOps::Nonblocking(m_fd);
        SocketOps::DisableBuffering(m_fd);
    }
}

SocketBase::~SocketBase()
{
    for (size_t i = 0; i < m_writeBatchCount; ++i)
        m_writeBatch[i]->releaseRef();
    while (SocketMsg* msg = m_sendQueue.Pop())
        msg->releaseRef();
    OFREE(m_readBuffer);
    // Disconnect has shut down a socket that carried traffic; closing ends nothing else.
    if (m_fd >= 0)
        close(m_fd);
}

// ---------------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------------

bool SocketBase::Connect(const char* address, uint16_t port)
{
    if (m_status.load() != kSocketIdle || m_closing.load())
        return false;
    sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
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
    return !m_closing.load();
}

void SocketBase::Accept(const sockaddr_in* peer)
{
    if (peer != nullptr)
        m_peer = *peer;
    m_status.store(kSocketConnected);
    sSocketMgr.AddSocket(this);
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
    m_connectReported.store(true);
    OnConnect();
}

void SocketBase::Disconnect()
{
    if (m_closing.exchange(true))
        return;
    uint8_t previous;
    {
        Guard<Mutex> guard(m_writeLock);
        previous = m_status.exchange(kSocketClosed);
    }
    SocketMgr* manager = SocketMgr::getSingletonPtr();
    if (manager != nullptr && manager->IsRegistered(this))
        manager->RemoveSocket(this);
    // A socket that never connected carries no traffic to end; its descriptor closes with the object.
    if (m_fd >= 0 && previous != kSocketIdle)
        shutdown(m_fd, SHUT_RDWR);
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

void SocketBase::reserveRead(size_t bytes)
{
    if (m_readStart > 0 && m_readCapacity - m_readEnd < bytes) {
        memmove(m_readBuffer, m_readBuffer + m_readStart, m_readEnd - m_readStart);
        m_readEnd -= m_readStart;
        m_readStart = 0;
    }
    if (m_readCapacity - m_readEnd >= bytes)
        return;
    size_t capacity = m_readCapacity == 0 ? kInitialReadCapacity : m_readCapacity;
    while (capacity - m_readEnd < bytes)
        capacity *= 2;
    char* grown = static_cast<char*>(OALLOC(capacity));
    if (m_readEnd > 0)
        memcpy(grown, m_readBuffer, m_readEnd);
    OFREE(m_readBuffer);
    m_readBuffer = grown;
    m_readCapacity = capacity;
}

bool SocketBase::deliverFrames()
{
    if (m_frameKind == kFrameRaw) {
        OnFrame(m_readBuffer + m_readStart, static_cast<uint32_t>(m_readEnd - m_readStart));
        m_readStart = m_readEnd = 0;
        return true;
    }
    const size_t sizeField = m_frameKind == kFrameServer ? 4 : 2;
    const uint32_t limit = m_frameKind == kFrameServer ? SocketMsg::kMaxServerFrameSize : SocketMsg::kMaxClientFrameSize;
    while (m_readEnd - m_readStart >= sizeField && !m_closing.load()) {
        const uint32_t size = readBig(m_readBuffer + m_readStart, sizeField);
        if (size < 2 || size > limit) {
            sLog.Warning("Socket", "Frame of %u bytes on fd %d is out of bounds; closing.", size, m_fd);
            return false;
        }
        const size_t frameLength = sizeField + size;
        if (m_readEnd - m_readStart < frameLength) {
            reserveRead(frameLength - (m_readEnd - m_readStart));
            break;
        }
        OnFrame(m_readBuffer + m_readStart, static_cast<uint32_t>(frameLength));
        m_readStart += frameLength;
    }
    if (m_readStart == m_readEnd)
        m_readStart = m_readEnd = 0;
    return true;
}

void SocketBase::ReadCallback(uint32_t)
{
    if (!IsConnected())
        return;
    t_readingSocket = this;
    for (;;) {
        reserveRead(kMinReadRoom);
        const ssize_t got = recv(m_fd, m_readBuffer + m_readEnd, m_readCapacity - m_readEnd, 0);
        if (got > 0) {
            m_readEnd += static_cast<size_t>(got);
            if (!deliverFrames()) {
                Disconnect();
                break;
            }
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
    if (t_readingSocket == this)
        return true;
    Guard<Mutex> guard(m_writeLock);
    if (!m_sendEventSet)
        SetSendEvent();
    return true;
}

bool SocketBase::NeedWrite()
{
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
        const size_t skip = i == 0 ? m_writeOffset : 0;
        parts[i].iov_base = m_writeBatch[i]->getData() + skip;
        parts[i].iov_len = static_cast<size_t>(m_writeBatch[i]->getSize()) - skip;
    }
    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = parts;
    message.msg_iovlen = m_writeBatchCount;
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
    while (done < m_writeBatchCount && left >= parts[done].iov_len) {
        left -= parts[done].iov_len;
        m_writeBatch[done++]->releaseRef();
    }
    m_writeOffset = done < m_writeBatchCount ? (done == 0 ? m_writeOffset : 0) + left : 0;
    if (done > 0) {
        memmove(m_writeBatch, m_writeBatch + done, (m_writeBatchCount - done) * sizeof(SocketMsg*));
        m_writeBatchCount -= done;
    }
    return true;
}

void SocketBase::flushAfterRead()
{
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
    if (m_closing.load())
        return;
    epoll_event event;
    memset(&event, 0, sizeof(event));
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
    for (DeletionQueue::iterator it = deletionQueue.begin(); it != deletionQueue.end(); ++it)
        delete it->first;
    deletionQueue.clear();
}

void SocketGarbageCollector::QueueSocket(SocketBase* s)
{
    Guard<Mutex> guard(lock);
    deletionQueue.insert(DeletionQueue::value_type(s, monotonicMilliseconds() + m_delayMilliseconds));
}

void SocketGarbageCollector::Update()
{
    Orvo::vector<SocketBase*>::type due;
    {
        Guard<Mutex> guard(lock);
        if (deletionQueue.empty())
            return;
        const int64_t now = monotonicMilliseconds();
        for (DeletionQueue::iterator it = deletionQueue.begin(); it != deletionQueue.end();) {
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
