#pragma once
// Listening sockets. ListenSocketBase is what the socket manager calls; ListenSocket<T> is a complete
// IPv4 listener that accepts until the kernel has no more pending connections (the registration is
// edge-triggered) and hands each one to a new T(fd) through T::Accept.
//
// OnAccept runs on the socket worker. When accept fails for want of descriptors the error is printed and
// the pending connections wait for the next edge, that is the next incoming connection. Close()
// unregisters and closes; delete a listener only after Close() and once the worker has stopped, or the
// worker may still be inside OnAccept.

#include <netinet/in.h>
#include <stdint.h>

#include "Common/Memory/MemAllocObj.h"

class SocketBase;

class ListenSocketBase : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    virtual ~ListenSocketBase() {}
    virtual void OnAccept() = 0;
    virtual int GetFd() = 0;
};

// The listener without the connection type.
class TcpListenSocket : public ListenSocketBase {
public:
    // Binds to address:port (port 0: one the system picks; address null: every interface) and listens.
    // IsOpen() tells whether that worked; the error was printed.
    TcpListenSocket(const char* address, uint16_t port);
    ~TcpListenSocket() override;
    TcpListenSocket(const TcpListenSocket&) = delete;
    TcpListenSocket& operator=(const TcpListenSocket&) = delete;

    // Registers with the socket manager; false when not open.
    bool Start();
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // The bound port.
    uint16_t GetPort() const { return m_port; }

    void OnAccept() override;
    int GetFd() override { return m_fd; }

protected:
    // A new, unregistered connection object for an accepted descriptor.
    virtual SocketBase* NewConnection(int fd) = 0;

private:
    int m_fd;
    uint16_t m_port;
    bool m_registered;
};

template <class T>
class ListenSocket : public TcpListenSocket {
public:
    ListenSocket(const char* address, uint16_t port) : TcpListenSocket(address, port) {}

protected:
    SocketBase* NewConnection(int fd) override { return new (__FILE__, __LINE__, "ListenSocket") T(fd); }
};
