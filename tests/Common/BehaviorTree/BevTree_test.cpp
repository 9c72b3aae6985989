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
    ASSERT_EQ(run(R"(
        log = {}
        local selector = cbehavior.newRandomSelector()
        for i = 1, 3 do
          selector:addChild(cbehavior.newCondition(function() log[#log + 1] = i return false end))
        end
        task = cbehavior.newTask()
        task:bind({})
        tree = cbehavior.newTree(selector)
        task:bindTree(tree)
    )"), "");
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
    ASSERT_EQ(run(R"(
        log = {}
        answers = {2, 2, 4}
        local n = 0
        local selector = cbehavior.newRandomSelector()
        for i = 1, 3 do
          selector:addChild(cbehavior.newGeneric(function()
            log[#log + 1] = i
            if i ~= first then return 4 end
            n = n + 1
            return answers[n]
          end))
        end
        root = cbehavior.newSequence()
        root:addChild(selector)
        root:addChild(cbehavior.newAction(function() log[#log + 1] = "after" end))
        task = cbehavior.newTask()
        task:bind({})
        tree = cbehavior.newTree(root)
        task:bindTree(tree)
    )"), "");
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
    const Streams streams = captured([&] {
        error = run(R"(
            local s = cbehavior.newSequence()
            s:addChild(cbehavior.newGeneric(function() return 5 end))
            s:addChild(cbehavior.newAction(function() reached = true end))
            local fallback = cbehavior.newSelector()
            fallback:addChild(s)
            fallback:addChild(cbehavior.newAction(function() failed = true end))
            local task = cbehavior.newTask()
            task:bind({})
            local tree = cbehavior.newTree(fallback)
            task:bindTree(tree)
            task:visit()
            local unbound = cbehavior.newTask()
            unbound:pushEvent(1)
        )");
    });
    EXPECT_EQ(error, "");
    EXPECT_THAT(streams.err, HasSubstr("Common/BehaviorTree/Leaf/BevGeneric.cpp:"));
    EXPECT_THAT(streams.err, HasSubstr("ASSERTION FAILED:\n  ret >= (int)kBevStatusReady && ret <= (int)kBevStatusFailure\n"));
    EXPECT_THAT(streams.err, HasSubstr("ASSERTION FAILED:\n  m_bevTree != __null\n"));
    ASSERT_EQ(run("assert(failed and not reached)"), "") << "a status out of range counts as failure";
}

// A node's box, a probe holding it and the tree owning the node become garbage together. Finalizers
// run newest first: the tree deletes the node, the probe calls a method through its resurrected
// reference to the node's box, then the node's box is finalized. Both must find an empty box.
TEST_F(BevTreeTest, TreeFinalizedBeforeItsNodesBox)
{
    EXPECT_EQ(run(R"(
        local B = cbehavior
        node = B.newAction(function() return 1 end)
        node:setName("leaf")
        probe = setmetatable({node = node}, {__gc = function(p) seen = p.node:getName() end})
        tree = B.newTree(node)
        node, probe, tree = nil
        collectgarbage()
        collectgarbage()
        assert(seen == "", seen)
    )"),
              "");
}

// Random trees with random callbacks, some of which try to free, rebind or reset what runs, destroy
// trees or push events: nothing crashes, no record is reached outside its task, and once everything is
// collected the tracker holds what it held before.
TEST_F(BevTreeTest, RandomTreesAndCallbacksLeaveNothingBehind)
{
    const size_t before = Orvo::MemTracker::get()->getTotalMemoryAllocated();
    std::string error;
    const Streams streams = captured([&] {
        error = run(R"(
            local B = cbehavior
            calls = 0
            local seed = 20261217
            local function rnd(n)
              seed = (seed * 1103515245 + 12345) % 2147483648
              return (seed >> 8) % n + 1
            end
            local trees, tasks, nodes = {}, {}, setmetatable({}, {__mode = "v"})
            local answers = {1, 2, 2, 3, 3, 4, true, false, 5, 2.5}

            -- The agent refers to its task weakly: a bound table lives as long as its task.
            local function agentOf(task)
              return setmetatable({task = task}, {__mode = "v"})
            end

            local function callback(agent, status, data)
              calls = calls + 1
              local r = rnd(40)
              local task = agent.task
              if r == 1 then error("random failure")
              elseif r == 2 and task then pcall(task.__gc, task)
              elseif r == 3 and task then pcall(task.unbind, task)
              elseif r == 4 and task then pcall(task.bindTree, task, trees[rnd(#trees)])
              elseif r == 5 and task then task:reset()
              elseif r == 6 and task then task:pushEvent(rnd(4))
              elseif r == 7 then collectgarbage()
              elseif r == 8 then trees[rnd(#trees)] = false
              elseif r == 9 then local t = trees[rnd(#trees)] if t then pcall(t.__gc, t) end
              elseif r == 10 and task then task:visit()
              elseif r == 11 and task then task:setNodeSleepTime(nodes[rnd(#nodes)], rnd(100))
              elseif r == 12 then local t = tasks[rnd(#tasks)] if t then pcall(t.__gc, t) end
              elseif r == 13 then local n = nodes[rnd(#nodes)] if n then n:__gc() end
              elseif r == 14 and trees[1] then
                local extra = B.newTask()
                extra:bind(agentOf(extra))
                extra:bindTree(trees[1])
                extra:visit()
              elseif r == 15 and task then
                coroutine.wrap(function() task:pushEvent(rnd(4), agent) task:visit() end)()
              elseif r == 16 and task then pcall(task.bind, task, {})
              end
              return answers[rnd(#answers)]
            end

            local function build(depth)
              local r = depth >= 5 and rnd(4) or rnd(14)
              local node
              if r == 1 then node = B.newCondition(callback)
              elseif r == 2 then node = B.newAction(callback)
              elseif r == 3 then node = B.newGeneric(callback, function() if rnd(2) == 1 then return {} end end, callback)
              elseif r == 4 then node = B.newDecoratorEvent(rnd(2) == 1 and build(depth + 1) or nil, rnd(4), callback)
              elseif r == 5 then node = B.newDecoratorWhile(build(depth + 1), callback)
              elseif r == 6 then node = B.newDecoratorIf(build(depth + 1), callback)
              elseif r == 7 then node = B.newDecoratorNot(build(depth + 1))
              elseif r == 8 then node = B.newDecoratorRunning(build(depth + 1))
              else
                local makers = {B.newSequence, B.newSelector, B.newRandomSelector, B.newParallel, B.newLoopSequence}
                local pick = rnd(#makers)
                node = makers[pick](pick == 4 and rnd(2) == 1 or rnd(3) - 1)
                for _ = 1, rnd(4) - 1 do node:addChild(build(depth + 1)) end
              end
              nodes[#nodes + 1] = node
              return node
            end

            for round = 1, 30 do
              for i = 1, 4 do trees[i] = B.newTree(build(0)) end
              for _ = 1, 5 do build(0) end  -- never joins a tree
              for i = 1, 12 do
                local task = B.newTask()
                task:bind(agentOf(task))
                if trees[rnd(4)] then task:bindTree(trees[rnd(4)] or trees[1]) end
                tasks[i] = task
              end
              for _ = 1, 40 do
                for i = 1, #tasks do
                  local task = tasks[i]
                  local r = rnd(12)
                  if r <= 7 then task:visit()
                  elseif r == 8 then task:reset()
                  elseif r == 9 then task:pushEvent(rnd(4), {})
                  elseif r == 10 then task:getSleepTime()
                  elseif r == 11 then local t = trees[rnd(4)] if t then task:bindTree(t) end
                  else task:unbind() task:bind(agentOf(task)) if trees[1] then task:bindTree(trees[1]) end
                  end
                end
              end
              trees, tasks = {}, {}
              collectgarbage()
              collectgarbage()
            end
        )");
    });
    EXPECT_EQ(error, "");
    EXPECT_THAT(streams.err, Not(HasSubstr("nodeId < (uint)m_runData.size()")));
    EXPECT_THAT(streams.out, HasSubstr("random failure")) << "the callbacks ran";
    EXPECT_EQ(run("assert(calls > 2000, calls)"), "");
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(Orvo::MemTracker::get()->getTotalMemoryAllocated(), before);
}

}  // namespace
