#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

uint16_t freePort(int type, const char* caller)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Any failing step prints the caller's name with errno's text and returns 0; the socket is
    // closed either way.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fprintf(stderr, "%s: %s\n", caller, strerror(errno));
        address.sin_port = 0;
    }
    if (fd >= 0)
        close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

uint16_t freeTcpPort()
{
    return freePort(SOCK_STREAM, "freeTcpPort");
}

uint16_t freeUdpPort()
{
    return freePort(SOCK_DGRAM, "freeUdpPort");
}

}  // namespace test_support
