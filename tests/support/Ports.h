#pragma once
// Loopback ports for the servers a test starts, so that tests running at the same time on this
// machine do not meet.

#include <stdint.h>

namespace test_support {

// A TCP port of 127.0.0.1 that nobody uses right now (the kernel's pick for an ephemeral bind); 0,
// after saying why on standard error, when the kernel has none. Also used by benchmarks, so no googletest.
uint16_t freeTcpPort();

}  // namespace test_support
