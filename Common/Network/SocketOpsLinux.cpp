/*
 * Thin wrappers over POSIX socket calls for IPv4 TCP descriptors; each reports whether its call
 * succeeded, except ReuseAddr and CloseSocket, which return nothing.
 */
#include "Common/Network/SocketOpsLinux.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SocketOps {

namespace {

bool setIntOption(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

bool setNonblocking(int fd, int on)
{
    // FIONBIO sets non-blocking mode for a nonzero value and clears it for zero.
    return ioctl(fd, FIONBIO, &on) == 0;
}

}  // namespace

int CreateTCPFileDescriptor()
{
    return socket(AF_INET, SOCK_STREAM, 0);
}

bool Nonblocking(int fd)
{
    return setNonblocking(fd, 1);
}

bool Blocking(int fd)
{
    return setNonblocking(fd, 0);
}

bool DisableBuffering(int fd)
{
    // TCP_NODELAY set to 1 turns off Nagle's algorithm, so small frames go out without waiting to
    // be coalesced.
    return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool EnableBuffering(int fd)
{
    return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 0);
}

bool SetSendBufferSize(int fd, uint32_t size)
{
    return setIntOption(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(size));
}

bool SetRecvBufferSize(int fd, uint32_t size)
{
    return setIntOption(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(size));
}

bool SetKeepAlive(int fd)
{
    return setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

void ReuseAddr(int fd)
{
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

void CloseSocket(int fd)
{
    // Shutdown ends the connection in both directions even if another descriptor still refers to
    // the socket; close alone would only drop this descriptor.
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

}  // namespace SocketOps
