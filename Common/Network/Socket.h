#pragma once
// A non-blocking TCP connection served by the socket manager's worker (Common/Network/SocketMgrLinux.h),
// and the collector that frees closed connections.
//
// Reading: on readiness the worker reads until the kernel has nothing more (edge-triggered interest),
// reassembles frames of the socket's FrameKind and hands each whole frame, size field included, to
// OnFrame. A frame announcing more than its kind allows, or less than its opcode, closes the connection
// before anything is allocated for it. The read buffer (Common/Network/ReadBuffer.h) grows only with
// bytes that have arrived and shrinks back after a large frame; its growth is taken from the process's
// PartialFrameBudget, set on the socket manager. A connection whose partial frame would pass that budget,
// or whose buffer the heap cannot grow, is closed with a warning naming its peer; the process goes on.
//
// Writing: Send(msg) may be called from any thread. It takes a reference on the message, queues it and
// asks the worker for writability; the worker writes as much as the kernel takes and releases each
// message once it is fully written. A message sent from OnFrame is written right after the read without
// a round through epoll. WriteCallback returns false only at EAGAIN (the kernel then reports
// writability again) or on a closed socket, so the worker never spins on a full socket; with nothing
// queued it returns true and leaves the decision to NeedWrite.
//
// Interest is EPOLLIN or EPOLLOUT, never both: SetSendEvent switches to EPOLLOUT, UnsetSendEvent back to
// EPOLLIN unless output arrived meanwhile (then it re-arms EPOLLOUT). Both run under m_writeLock, which
// Send shares, so a message queued while the worker finishes writing is never left waiting.
//
// Closing: Disconnect() from any thread, once: unregisters, shuts the descriptor down, calls
// OnDisconnect and queues the object on SocketGarbageCollector. The descriptor is closed and the object
// deleted only by the collector, after the worker has finished the event batch that may still hold it,
// so a descriptor number is never reused while a callback could run on the old object. Never delete a
// connection directly; Delete() is Disconnect() for the manager's refusals and CloseAll.
//
// Threads: the worker calls ReadCallback, WriteCallback, _OnConnect and the On* hooks; NeedWrite belongs
// to the worker too. Send, Disconnect, Delete, IsConnected and GetStatus may be called from any thread.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include "Common/Memory/MemSTLAlloc.h"
#include "Common/Network/ReadBuffer.h"
#include "Common/Network/SocketMsg.h"
#include "Common/Singleton.h"
#include "Common/Threading/MpscQueue.h"
#include "Common/Threading/Mutex.h"

enum SocketStatus : uint8_t {
    kSocketIdle = 0,
    kSocketConnecting = 1,
    kSocketConnected = 2,
    kSocketClosed = 3,
};

// How the byte stream is cut into frames.
enum FrameKind {
    kFrameServer,  // 4-byte big-endian size, at most SocketMsg::kMaxServerFrameSize
    kFrameClient,  // 2-byte big-endian size
    kFrameRaw,     // no frames: every read is handed on as it came
};

class SocketBase : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    static const size_t kMaxWriteBatch = 64;  // messages per writev

    // Takes over fd (made non-blocking, Nagle off). fd -1 (a descriptor that could not be created) makes
    // a connection that every registration refuses.
    SocketBase(int fd, FrameKind frameKind);
    virtual ~SocketBase();
    SocketBase(const SocketBase&) = delete;
    SocketBase& operator=(const SocketBase&) = delete;

    // Starts a non-blocking connect to an IPv4 address and registers the socket as connecting; the worker
    // then calls OnConnect, or Disconnect when the connect fails. False (nothing registered) when the
    // socket is not idle, the address is invalid or the connect failed at once.
    bool Connect(const char* address, uint16_t port);
    // Registers an accepted connection and calls OnConnect (the listener calls this on the worker).
    void Accept(const sockaddr_in* peer);

    // Queues msg (the caller keeps its own reference). False, msg untouched, unless connected.
    bool Send(SocketMsg* msg);
    void Disconnect();
    void Delete();

    const sockaddr_in& GetPeer() const { return m_peer; }

    // ---- called by the socket manager ----
    int GetFd() const { return m_fd; }
    uint8_t GetStatus() const { return m_status.load(); }
    bool NeedWrite();
    bool IsConnected() const { return m_status.load() == kSocketConnected; }
    void ReadCallback(uint32_t len);
    bool WriteCallback();
    void SetSendEvent();
    void UnsetSendEvent();
    void PostEvent(uint32_t events);
    void _OnConnect();

protected:
    virtual void OnConnect() {}
    // After OnConnect, or when a connect in progress fails; on the thread that called Disconnect. A
    // connection whose registration was refused hears neither.
    virtual void OnDisconnect() {}
    // One whole frame (size field included), valid during the call. The hook may Send and Disconnect.
    virtual void OnFrame(const char* frame, uint32_t size) = 0;

private:
    // Hands every whole frame in the read buffer to OnFrame; false when the stream is bad.
    bool deliverFrames();
    // Room in the read buffer for the next recv; false (reported) when the connection must close.
    bool makeReadRoom();
    // Bytes of the frame's size field: 4 for server frames, 2 for client frames.
    uint32_t frameSizeField() const;
    // Takes queued messages into the write batch.
    void fillWriteBatch();
    // Writes until done or EAGAIN, right after a read.
    void flushAfterRead();
    void reportConnect();

    const int m_fd;
    const FrameKind m_frameKind;
    std::atomic<uint8_t> m_status;
    std::atomic<bool> m_closing;  // set by the first Disconnect
    std::atomic<bool> m_connectReported;  // OnConnect has been called
    sockaddr_in m_peer;

    ReadBuffer m_read;  // the worker's: bytes read and not yet handed on

    MpscQueue<SocketMsg, 1024> m_sendQueue;
    SocketMsg* m_writeBatch[kMaxWriteBatch];  // the worker's: messages being written, oldest first
    size_t m_writeBatchCount;
    size_t m_writeOffset;  // bytes of m_writeBatch[0] already written

    Mutex m_writeLock;     // guards m_sendEventSet and the interest changes
    bool m_sendEventSet;   // the interest is EPOLLOUT
};

// Frees closed connections once nothing can be inside them: the socket worker calls Update after every
// event batch, so a connection queued before a batch ended is past every callback. Update from another
// thread is only safe while no worker runs. Deleting the collector (after the worker stopped) frees what
// is left.
class SocketGarbageCollector : public Singleton<SocketGarbageCollector> {
public:
    // delayMilliseconds: how long a queued connection stays after its Disconnect, for threads other than
    // the worker that may still hold a pointer to it.
    explicit SocketGarbageCollector(uint32_t delayMilliseconds = 5000);
    ~SocketGarbageCollector();

    // Queues s once; a second call for the same object is ignored.
    void QueueSocket(SocketBase* s);
    // Deletes every queued connection whose delay has passed.
    void Update();
    size_t Pending();

private:
    typedef Orvo::map<SocketBase*, int64_t>::type DeletionQueue;

    DeletionQueue deletionQueue;  // connection -> when it may be deleted (monotonic milliseconds)
    Mutex lock;                   // guards deletionQueue
    const uint32_t m_delayMilliseconds;
};

#define sSocketGarbageCollector SocketGarbageCollector::getSingleton()
