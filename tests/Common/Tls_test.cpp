/*
 * Tests the per-thread slots reached through sTLS: Lua engine, Lua state, string function index
 * and call depth. Each test creates a TLS before it runs and deletes it after. The index is stored
 * as a pointer and read through it on each get, reading -1 when none is set. Every thread keeps
 * its own values.
 */
#include "Common/Tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class TlsTest : public testing::Test {
protected:
    void SetUp() override { tls = ONEW TLS(); }
    void TearDown() override { delete tls; }
    TLS* tls;
};

}  // namespace

TEST_F(TlsTest, SlotsAreUnsetInEveryThreadUntilSet)
{
    // An unset thread sees null engine and state, index -1 and depth 0.
    auto expectUnset = [] {
        EXPECT_EQ(sTLS.GetThreadLuaEngine(), nullptr);
        EXPECT_EQ(sTLS.GetThreadLuaState(), nullptr);
        EXPECT_EQ(sTLS.GetThreadLuaStringFuncIndex(), -1);
        EXPECT_EQ(sTLS.GetLuaCallDepth(), 0);
    };
    expectUnset();
    int engine, state;
    int32_t index = 12;
    sTLS.SetThreadLuaEngine(&engine);
    sTLS.SetThreadLuaState(&state);
    sTLS.SetThreadGetLuaStringFuncIndex(&index);
    sTLS.SetLuaCallDepth(3);
    // The new thread sees the unset defaults even though this thread has just set all four slots.
    std::thread(expectUnset).join();  // another thread still sees nothing
    EXPECT_EQ(sTLS.GetThreadLuaEngine(), &engine);
    EXPECT_EQ(sTLS.GetThreadLuaState(), &state);
    EXPECT_EQ(sTLS.GetThreadLuaStringFuncIndex(), 12);
    EXPECT_EQ(sTLS.GetLuaCallDepth(), 3);
}

TEST_F(TlsTest, StringFuncIndexIsReadThroughThePointerAtCallTime)
{
    int32_t index = 5;
    sTLS.SetThreadGetLuaStringFuncIndex(&index);
    EXPECT_EQ(sTLS.GetThreadLuaStringFuncIndex(), 5);
    // Changing the variable changes what the getter returns, because only its address was stored.
    index = 42;
    EXPECT_EQ(sTLS.GetThreadLuaStringFuncIndex(), 42);
    sTLS.SetThreadGetLuaStringFuncIndex(nullptr);
    EXPECT_EQ(sTLS.GetThreadLuaStringFuncIndex(), -1);
}

TEST_F(TlsTest, CallDepthKeepsAnySigned32BitValue)
{
    // Covers negative values and both ends of the int32_t range, so depth is stored without
    // clamping.
    for (int32_t depth : {-5, 0, 1, INT32_MIN, INT32_MAX}) {
        sTLS.SetLuaCallDepth(depth);
        EXPECT_EQ(sTLS.GetLuaCallDepth(), depth);
    }
}

TEST_F(TlsTest, ThreadsKeepTheirOwnValuesAtTheSameTime)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong(0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            // Each thread points its slot at its own stack variable, which stays valid for that
            // thread's whole loop.
            int32_t index = 100 + t;
            sTLS.SetThreadGetLuaStringFuncIndex(&index);
            for (int i = 0; i < 10000; ++i) {
                // Values differ per thread, from t * 100000 up to 309999 for t = 3, so a value
                // read from another thread's slot would fail the check.
                sTLS.SetLuaCallDepth(t * 100000 + i);
                if (sTLS.GetLuaCallDepth() != t * 100000 + i || sTLS.GetThreadLuaStringFuncIndex() != 100 + t)
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
