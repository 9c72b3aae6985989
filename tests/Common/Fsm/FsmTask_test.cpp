// State machine objects seen from native code: every registry reference they take is given back, and
// a task deleted by native code (not through its box) still releases its queue and detaches its box.
#include <gtest/gtest.h>

#include "Common/Fsm/FsmStateGraphL.h"
#include "Common/Fsm/FsmTask.h"
#include "Common/LuaTableExpand.h"
#include "tests/Common/ScriptTestSupport.h"

namespace {

class FsmTaskTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        open("table_expand", luaopen_table_expand);
        open("cfsm", luaopen_cfsm);
    }

    // Registry slots holding a value under a positive integer key: the references alive now.
    int liveReferences()
    {
        int count = 0;
        lua_pushnil(L);
        while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
            if (lua_isinteger(L, -2) && lua_tointeger(L, -2) > 0 && !lua_isinteger(L, -1))
                ++count;
            lua_pop(L, 1);
        }
        return count;
    }

    void collect()
    {
        lua_gc(L, LUA_GCCOLLECT, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
    }
};

// Free registry slots hold integers (the free list), so a leaked or doubly released reference shows
// as a different count of non-integer slots.
TEST_F(FsmTaskTest, EveryReferenceIsGivenBack)
{
    collect();
    const int before = liveReferences();
    ASSERT_EQ(run(R"(
        local f = function() end
        local a = cfsm.newState("a", f, f, f, f)
        local b = cfsm.newState("b", f, f)
        a:addTag(1)
        a:addEvent(1, f)
        a:addEvent(1, f)
        a:addTimeline(5, f)
        b:addTimeline(0, function(agent) end)
        local g1, g2 = cfsm.newGraph("g1", "a"), cfsm.newGraph("g2", "b")
        g1:addState(a) g1:addState(b) g2:addState(a) g2:addState(b)
        g1:addEvent(2, f)
        g1:addEvent(2, f)
        for i = 1, 3 do
          local task = cfsm.newTask(f, f)
          task:bind({})
          task:bindGraph(i == 2 and g2 or g1)
          task:changeState(nil, {}, {})
          task:addDelayEvent(nil, 1, {}, f, {})
          task:addDelayEvent("a", 2, {}, f)
          task:visit(10, 0)
          task:addDelayEvent(nil, 1, {}, f, {})
          if i == 3 then task:reset() end
        end
    )"),
              "");
    collect();
    EXPECT_EQ(liveReferences(), before);
}

TEST_F(FsmTaskTest, NativeDeleteReleasesTheQueueAndDetachesTheBox)
{
    ASSERT_EQ(run(R"(
        released = 0
        task = cfsm.newTask(function() end, function() end)
        task:bind({})
        task:addDelayEvent(nil, 1, {}, function() released = released + 1 end)
    )"),
              "");
    lua_getglobal(L, "task");
    FsmTask* task = FsmTask::check(L, -1);
    ASSERT_NE(task, nullptr);
    lua_pop(L, 1);
    delete task;
    EXPECT_EQ(run("assert(released == 1, released)"), "");
    EXPECT_EQ(run("assert(task:isChanging() == false and task:canHandleEvent(1) == 0)"), "");
    // The collector finds a dead box and frees nothing more.
    lua_pushnil(L);
    lua_setglobal(L, "task");
    collect();
}

int deleteTask(lua_State* L)
{
    delete FsmTask::check(L, 1);
    return 0;
}

// A native owner deletes the task while its box awaits finalization: here a table whose finalizer runs
// before the box's (finalizers run newest first), after the box left the box registry. The box must
// still be emptied, so that its "__gc" neither reads nor frees the deleted task.
TEST_F(FsmTaskTest, NativeDeleteWhileTheBoxAwaitsFinalization)
{
    lua_register(L, "deleteTask", deleteTask);
    ASSERT_EQ(run(R"(
        released = 0
        task = cfsm.newTask(function() end, function() end)
        task:bind({})
        task:addDelayEvent(nil, 1, {}, function() released = released + 1 end)
        owner = setmetatable({task = task}, {__gc = function(o) deleteTask(o.task) end})
        task, owner = nil
    )"),
              "");
    collect();
    EXPECT_EQ(run("assert(released == 1, released)"), "");
}

// Native callers change state by name; an unknown name or a missing graph is reported and changes
// nothing.
TEST_F(FsmTaskTest, NativeChangeByName)
{
    ASSERT_EQ(run(R"(
        entered = {}
        local a = cfsm.newState("a", function(agent, p) entered[#entered + 1] = p end)
        graph = cfsm.newGraph("g", "a")
        graph:addState(a)
        task = cfsm.newTask(function() end, function() end)
        task:bind({})
        param = "p"
    )"),
              "");
    lua_getglobal(L, "task");
    FsmTask* task = FsmTask::check(L, -1);
    ASSERT_NE(task, nullptr);
    lua_getglobal(L, "param");
    const int param = lua_gettop(L);
    lua_pushnil(L);
    const int noTable = lua_gettop(L);

    Streams streams = captured([&] { EXPECT_FALSE(task->changeState(L, FsmTask::StateName("a"), param, noTable)); });
    EXPECT_NE(streams.err.find("ASSERTION FAILED:\n  false"), std::string::npos) << streams.err;
    lua_getglobal(L, "graph");
    task->bindGraph(FsmStateGraph::check(L, -1));
    lua_pop(L, 1);
    streams = captured([&] { EXPECT_FALSE(task->changeState(L, FsmTask::StateName("b"), param, noTable)); });
    EXPECT_NE(streams.err.find("ASSERTION FAILED:\n  false"), std::string::npos) << streams.err;
    EXPECT_TRUE(task->changeState(L, FsmTask::StateName(), param, noTable));
    EXPECT_TRUE(task->changeState(L, FsmTask::StateName("a"), param, noTable));
    lua_settop(L, 0);
    EXPECT_EQ(run("assert(#entered == 2 and entered[2] == 'p')"), "");
}

}  // namespace
