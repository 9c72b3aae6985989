#pragma once
// Loopback ports for the servers a test starts, so that tests running at the same time on this
// machine do not meet.

#include <stdint.h>

namespace test_support {

// A port of 127.0.0.1 that nobody uses right now (the kernel's pick for an ephemeral bind), for TCP or
// for UDP; 0, after saying why on standard error, when the kernel has none. Also used by benchmarks, so
// no googletest. A TCP port picked so is also a port on which nothing listens.
uint16_t freeTcpPort();
uint16_t freeUdpPort();

}  // namespace test_support
