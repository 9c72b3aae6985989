#pragma once
// What code under test prints on the standard streams, taken through googletest's capture.

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace test_support {

// Captures standard output while it lives; what was captured is released even when an assertion
// returns early.
class CapturedStdout {
public:
    CapturedStdout()
    {
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    ~CapturedStdout()
    {
        if (!m_taken)
            take();
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // What was printed so far; ends the capture.
    std::string take()
    {
        m_taken = true;
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

private:
    bool m_taken = false;
};

// What `fn` printed on standard output.
template <typename Fn>
std::string printed(Fn fn)
{
    CapturedStdout output;
    fn();
    return output.take();
}

// What a piece of code wrote to each stream.
struct Streams {
    std::string out;
    std::string err;
};

template <typename Fn>
Streams captured(Fn fn)
{
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    fflush(stdout);
    fflush(stderr);
    Streams streams;
    streams.err = testing::internal::GetCapturedStderr();
    streams.out = testing::internal::GetCapturedStdout();
    return streams;
}

}  // namespace test_support
