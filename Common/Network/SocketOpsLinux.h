#pragma once
// Thin wrappers over the socket calls the connection classes use. Every option is passed as a 4-byte
// integer; each function reports success as the system call's result, nothing is printed.

#include <stdint.h>

namespace SocketOps {

// A new IPv4 TCP descriptor, or -1.
int CreateTCPFileDescriptor();
bool Nonblocking(int fd);
bool Blocking(int fd);
// TCP_NODELAY on (DisableBuffering) or off (EnableBuffering).
bool DisableBuffering(int fd);
bool EnableBuffering(int fd);
bool SetSendBufferSize(int fd, uint32_t size);
bool SetRecvBufferSize(int fd, uint32_t size);
bool SetKeepAlive(int fd);
void ReuseAddr(int fd);
// Shuts both directions down, then closes the descriptor.
void CloseSocket(int fd);

}  // namespace SocketOps
