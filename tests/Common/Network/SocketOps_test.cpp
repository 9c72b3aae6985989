/*
 * Tests for SocketOps on Linux that check each call's effect through the kernel: blocking mode
 * through recv and fcntl, and socket options through getsockopt. Each test closes the descriptors
 * it opens.
 */
#include "Common/Network/SocketOpsLinux.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads one int socket option. The initial -1 comes back if getsockopt leaves the value unset, so
// a failed read also shows up in the caller's comparison.
int intOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
    return value;
}

}  // namespace

// Non-blocking for real: a read with nothing to read returns EAGAIN instead of waiting.
TEST(SocketOps, NonblockingAndBack)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_TRUE(SocketOps::Nonblocking(pair[0]));
    char byte;
    errno = 0;
    // The peer has written nothing, so a non-blocking recv fails with EAGAIN at once instead of
    // waiting.
    EXPECT_EQ(recv(pair[0], &byte, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_NE(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(SocketOps::Blocking(pair[0]));
    EXPECT_EQ(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
    close(pair[0]);
    close(pair[1]);
}

TEST(SocketOps, OptionsReadBack)
{
    int fd = SocketOps::CreateTCPFileDescriptor();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SocketOps::DisableBuffering(fd));
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    ASSERT_TRUE(SocketOps::EnableBuffering(fd));
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    ASSERT_TRUE(SocketOps::SetKeepAlive(fd));
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    SocketOps::ReuseAddr(fd);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    ASSERT_TRUE(SocketOps::SetSendBufferSize(fd, 65536));
    // Linux doubles the requested buffer size, so only a lower bound is checked.
    EXPECT_GE(intOption(fd, SOL_SOCKET, SO_SNDBUF), 65536);  // the kernel doubles it
    ASSERT_TRUE(SocketOps::SetRecvBufferSize(fd, 65536));
    EXPECT_GE(intOption(fd, SOL_SOCKET, SO_RCVBUF), 65536);
    SocketOps::CloseSocket(fd);
    // F_GETFD fails on a closed descriptor, which shows that CloseSocket really closed fd.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}
