#pragma once
// The system's assertion: guards against programming errors and memory corruption.
// It stays active in every build type (NDEBUG does not disable it): on failure it writes
// "\n<path>:<line> ASSERTION FAILED:\n  <condition>\n" to standard error, with the path cut to the part
// from "Common/" or "scribehall/" on, and then fails the C library assertion, which aborts.

namespace Orvo {

// Cuts a source path to the part from "Common/" or "scribehall/" on; returns it whole otherwise.
const char* assertSourcePath(const char* file);

[[noreturn]] void assertFailed(const char* file, int line, const char* function, const char* condition);

}  // namespace Orvo

#define ASSERT(cond)                                                                 \
    do {                                                                             \
        if (__builtin_expect(!(cond), 0))                                            \
            ::Orvo::assertFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, #cond);    \
    } while (0)
