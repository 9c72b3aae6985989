#include "Common/BehaviorTree/BevTree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Common/BehaviorTree/BevTreeL.h"
#include "Common/Memory/MemTracker.h"
#include "tests/Common/ScriptTestSupport.h"

using testing::HasSubstr;
using testing::Not;

namespace {

class BevTreeTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        open("cbehavior", luaopen_cbehavior);
    }

    // The global `log` as one string, and cleared.
    std::string takeLog()
    {
        run("result = table.concat(log, ' ') log = {}");
        lua_getglobal(L, "result");
        std::string text = lua_tostring(L, -1);
        lua_pop(L, 1);
        return text;
    }
};

// A random selector starts at rand() modulo its child count and tries each child once, in circular order.
TEST_F(BevTreeTest, RandomSelectorStartsAtRandAndTriesEachChildOnce)
{
    ASSERT_EQ(runFile("bevtree/random_selector_children.lua"), "");
    for (unsigned seed : {1u, 2u, 7u, 12345u}) {
        srand(seed);
        const unsigned start = static_cast<unsigned>(rand()) % 3;
        srand(seed);
        ASSERT_EQ(run("task:visit()"), "");
        std::string expected;
        for (unsigned i = 0; i < 3; ++i)
            expected += (expected.empty() ? "" : " ") + std::to_string((start + i) % 3 + 1);
        EXPECT_EQ(takeLog(), expected) << "seed " << seed;
    }
}

// When the first child it tries runs, later ticks visit only that child, and its failure fails the selector.
TEST_F(BevTreeTest, RandomSelectorStaysWithItsRunningChild)
{
    ASSERT_EQ(runFile("bevtree/random_selector_running.lua"), "");
    srand(99);
    const int first = static_cast<int>(static_cast<unsigned>(rand()) % 3) + 1;
    srand(99);
    lua_pushinteger(L, first);
    lua_setglobal(L, "first");
    const std::string once = std::to_string(first);
    ASSERT_EQ(run("task:visit() task:visit() task:visit()"), "");
    EXPECT_EQ(takeLog(), once + " " + once + " " + once);
}

// Mistakes of scripts are reported with the system's diagnostic and the pinned condition text: the
// ones found at a function's entry raise, the ones found mid-tick are reported and the tick goes on.
TEST_F(BevTreeTest, ViolationsCarryTheirConditionText)
{
    const struct {
        const char* code;
        const char* condition;
    } cases[] = {
        {"cbehavior.newGeneric(5)", "m_onVisitFunc != (-1)"},
        {"local c = cbehavior.newAction() cbehavior.newSequence():addChild(c) cbehavior.newSequence():addChild(c)",
         "m_parent == __null"},
        {"local r = cbehavior.newAction() keep = cbehavior.newTree(r) cbehavior.newTree(r)", "!m_bActivated"},
        {"local t = cbehavior.newTask() t:bind({}) t:bind({})", "false"},
        {"local t = cbehavior.newTask() t:bind(1)", "false"},
    };
    for (const auto& c : cases) {
        std::string error;
        const Streams streams = captured([&] { error = run(c.code); });
        EXPECT_THAT(error, HasSubstr("lua stack")) << c.code;
        EXPECT_THAT(streams.err, HasSubstr(std::string("ASSERTION FAILED:\n  ") + c.condition + "\n")) << c.code;
    }

    std::string error;
    const Streams streams = captured([&] { error = runFile("bevtree/violations_mid_tick.lua"); });
    EXPECT_EQ(error, "");
    EXPECT_THAT(streams.err, HasSubstr("Common/BehaviorTree/Leaf/BevGeneric.cpp:"));
    EXPECT_THAT(streams.err, HasSubstr("ASSERTION FAILED:\n  ret >= (int)kBevStatusReady && ret <= (int)kBevStatusFailure\n"));
    EXPECT_THAT(streams.err, HasSubstr("ASSERTION FAILED:\n  m_bevTree != __null\n"));
    ASSERT_EQ(run("assert(failed and not reached)"), "") << "a status out of range counts as failure";
}

// A tree finalized before its node's box and a probe that reaches the box in between: the script says how.
TEST_F(BevTreeTest, TreeFinalizedBeforeItsNodesBox)
{
    EXPECT_EQ(runFile("bevtree/finalizer_order.lua"), "");
}

// Random trees with random callbacks, some of which try to free, rebind or reset what runs, destroy
// trees or push events: nothing crashes, no record is reached outside its task, and once everything is
// collected the tracker holds what it held before.
TEST_F(BevTreeTest, RandomTreesAndCallbacksLeaveNothingBehind)
{
    const size_t before = Orvo::MemTracker::get()->getTotalMemoryAllocated();
    std::string error;
    const Streams streams = captured([&] { error = runFile("bevtree/random_trees.lua"); });
    EXPECT_EQ(error, "");
    EXPECT_THAT(streams.err, Not(HasSubstr("nodeId < (uint)m_runData.size()")));
    EXPECT_THAT(streams.out, HasSubstr("random failure")) << "the callbacks ran";
    EXPECT_EQ(run("assert(calls > 2000, calls)"), "");
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(Orvo::MemTracker::get()->getTotalMemoryAllocated(), before);
}

}  // namespace
