#pragma once
// Waiting for something another thread or process does (also used by benchmarks: no googletest here).

#include <functional>

namespace test_support {

// Polls `condition` every 50 ms until it holds (true) or timeoutMs have passed (false). The time out
// only bounds a broken run: a test asserts the condition, never the time it took.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

}  // namespace test_support
