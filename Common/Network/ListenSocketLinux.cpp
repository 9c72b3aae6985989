/*
 * Implements the IPv4 listener. The constructor binds, listens and reads back the bound port, and
 * leaves m_fd at -1 on any failure. Start registers with the socket manager only once. OnAccept,
 * run by the worker on readiness, accepts until the kernel has no pending connections left and
 * hands each descriptor to a new connection object through Accept.
 */
#include "Common/Network/ListenSocketLinux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/NGLog.h"
#include "Common/Network/Socket.h"
#include "Common/Network/SocketMgrLinux.h"
#include "Common/Network/SocketOpsLinux.h"

TcpListenSocket::TcpListenSocket(const char* address, uint16_t port) : m_fd(-1), m_port(0), m_registered(false)
{
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // INADDR_ANY stays when address is null; a string inet_pton cannot parse stops here, before
    // any descriptor exists.
    if (address != nullptr && inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        sLog.Error("ListenSocket", "Invalid listening address %s.", address);
        return;
    }
    const int fd = SocketOps::CreateTCPFileDescriptor();
    if (fd < 0) {
        sLog.Error("ListenSocket", "Could not create a socket, errno %u", static_cast<unsigned>(errno));
        return;
    }
    SocketOps::ReuseAddr(fd);
    SocketOps::Nonblocking(fd);
    socklen_t length = sizeof(local);
    // getsockname reads back the port the kernel picked, so port 0 still yields a real GetPort();
    // any failure closes the descriptor and leaves the listener not open.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        sLog.Error("ListenSocket", "Could not listen on port %u, errno %u", static_cast<unsigned>(port),
                   static_cast<unsigned>(errno));
        close(fd);
        return;
    }
    m_fd = fd;
    m_port = ntohs(local.sin_port);
}

TcpListenSocket::~TcpListenSocket()
{
    Close();
}

bool TcpListenSocket::Start()
{
    if (m_fd < 0)
        return false;
    if (!m_registered) {
        sSocketMgr.AddListenSocket(this);
        m_registered = true;
    }
    return true;
}

void TcpListenSocket::Close()
{
    if (m_fd < 0)
        return;
    // The manager singleton may already be gone when a listener is closed late, so unregistering
    // is skipped then.
    if (m_registered && SocketMgr::getSingletonPtr() != nullptr)
        sSocketMgr.RemoveListenSocket(this);
    m_registered = false;
    close(m_fd);
    m_fd = -1;
}

void TcpListenSocket::OnAccept()
{
    for (;;) {
        sockaddr_in peer;
        socklen_t length = sizeof(peer);
        const int fd = accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a connection dropped before it was accepted does not end the
            // loop; EAGAIN means the backlog is empty, the point where an edge-triggered listener
            // may stop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                sLog.Error("ListenSocket", "accept failed on port %u, errno %u", static_cast<unsigned>(m_port),
                           static_cast<unsigned>(errno));
            return;
        }
        // Accept registers the new object and reports OnConnect.
        NewConnection(fd)->Accept(&peer);
    }
}
