#pragma once
// Waiting for something another thread or process does (also used by benchmarks: no googletest here).

#include <functional>

namespace test_support {

// Polls `condition` every pollMs until it holds (true) or timeoutMs have passed (false). The time out
// only bounds a broken run: a test asserts the condition, never the time it took. A short poll suits a
// condition that is cheap to check and waited for often (a thread count, a flag); the default suits one
// that reads files or asks a process.
bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs = 50);

}  // namespace test_support
