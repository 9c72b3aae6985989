#pragma once
// A plain blocking TCP client on loopback, for the tests and benchmarks that drive a server from outside
// (peers that misbehave on purpose, a client as simple as the baseline it is measured against). Header
// only and without googletest, so that a benchmark includes it as it is.

#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace test_support {

// A blocking connection to 127.0.0.1:port; -1 with errno set when it cannot be made.
inline int connectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The local port of a connection, which the server sees as the peer's; 0 when it cannot be read.
inline uint16_t localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Sends every byte (a closed peer fails the call instead of raising SIGPIPE); false once a send fails.
inline bool sendAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline bool sendAll(int fd, const std::string& data)
{
    return sendAll(fd, data.data(), data.size());
}

// Receives exactly `length` bytes; false when the connection ends or fails first.
inline bool recvAll(int fd, char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = recv(fd, data, length, 0);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline bool recvAll(int fd, std::string& out, size_t length)
{
    out.resize(length);
    return recvAll(fd, &out[0], length);
}

}  // namespace test_support
