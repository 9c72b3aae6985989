/*
 * Checks noneNetId, a yes-or-no test on 16-bit opcodes, against a fixed list: once over every
 * possible opcode, and once with eight threads making their very first calls at the same moment.
 */
#include "Common/OpcodesFilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

// Many threads make the very first call together: the table is built once and every answer is right.
TEST(OpcodesFilter, ConcurrentFirstCallsAgree)
{
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Spinning on go holds each thread back until all eight exist, so their first calls
            // overlap as closely as possible.
            while (!go.load()) {
            }
            if (!noneNetId(82) || !noneNetId(137) || noneNetId(6) || noneNetId(138))
                ++wrong;
        });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(OpcodesFilter, TrueExactlyForTheListedOpcodes)
{
    const std::set<int> listed = {1,   2,   3,   4,   5,   7,   8,   10,  11,  82,  83,  84,  85,  86,  87,  88,
                                  98,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 113, 114, 115,
                                  116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 131, 132, 133, 135, 136, 137};
    ASSERT_EQ(listed.size(), 48u);
    EXPECT_EQ(noneNetIdOpsCount, 49u);
    // The counter is an int: a uint16_t counter would wrap from 65535 to 0 and the loop would
    // never end.
    for (int opcode = 0; opcode <= 65535; ++opcode)
        EXPECT_EQ(noneNetId(static_cast<uint16_t>(opcode)), listed.count(opcode) == 1) << opcode;
}
