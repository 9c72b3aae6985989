/*
 * Polls a condition until it holds or a steady-clock deadline passes, checking it first, so a zero
 * timeout still evaluates it once.
 */
#include "tests/support/Wait.h"

#include <chrono>
#include <thread>

namespace test_support {

bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

}  // namespace test_support
