-- State changes of a state machine task: the order of the callbacks, re-entering the current state,
-- changes made from inside another change, reset, and the violations a change can report.
local T = require "testing"
local S = require "fsm_support"
local cfsm = S.cfsm

local idle = S.state("idle", {tags = {5, 3, 5}})
local walk = S.state("walk", {tags = {7}})
local run = S.state("run")
local graph = S.graph("g", {idle, walk, run})
local task, agent = S.task(graph)

-- Entering the default state: tags in order (duplicates kept), then enter with the parameter.
local stateTable = {stale = true}
T.eq(select("#", task:getCurrentStateName()), 0, "no state before the first change")
task:changeState(nil, "p1", stateTable)
S.expect({"add 5", "add 3", "add 5", "enter idle p1"}, "first change")
T.eq(next(stateTable), nil, "the state table is emptied")
T.eq(task:getCurrentStateName(), "idle", "current state")

-- Leaving: exit, tag removal in order, then the table is emptied, tags added, enter. Each callback
-- sees the table as it is at its step, and the enter function sees the change in progress.
local seen = {}
S.hooks.idle = {exit = function() seen.exit = next(stateTable) end}
S.hooks.walk = {enter = function(a, p)
  seen.enter = next(stateTable)
  seen.agent = a
  seen.param = p
  seen.changing = task:getChangingStateName()
  seen.isChanging = task:isChanging()
end}
stateTable.x = 1
local param = {}
task:changeState("walk", param, stateTable)
S.expect({"exit idle", "remove 5", "remove 3", "remove 5", "add 7", "enter walk " .. tostring(param)}, "change")
T.eq(seen.exit, "x", "exit runs before the table is emptied")
T.eq(seen.enter, nil, "enter runs after the table is emptied")
T.eq(seen.agent, agent, "callbacks get the bound table")
T.eq(seen.param, param, "enter gets the parameter itself")
T.eq(seen.changing, "walk", "changing state seen from enter")
T.eq(seen.isChanging, true, "isChanging from enter")
T.eq(select("#", task:getChangingStateName()), 0, "no change in progress afterwards")
T.eq(task:isChanging(), false, "isChanging afterwards")
S.clearHooks()

-- Changing to the current state runs every step again; a number is accepted as a name.
task:changeState("walk")
S.expect({"exit walk", "remove 7", "add 7", "enter walk nil"}, "re-entering the current state")
local numbered = S.state("42")
graph:addState(numbered)
task:changeState(42)
S.expect({"exit walk", "remove 7", "enter 42 nil"}, "a number as the name")
task:changeState("idle")
S.take()

-- A change started from an enter function runs to completion inside it; the outer change has then
-- nothing left but its own step 9, and from its enter function it still sees its own target.
S.hooks.walk = {enter = function()
  task:changeState("run", "inner")
  S.record("changing after inner", task:getChangingStateName())
end}
S.hooks.run = {enter = function() S.record("changing in inner", task:getChangingStateName()) end}
task:changeState("walk", "outer")
S.expect({
  "exit idle", "remove 5", "remove 3", "remove 5", "add 7", "enter walk outer",
  "exit walk", "remove 7", "enter run inner", "changing in inner run",
  "changing after inner walk",
}, "change from an enter function")
T.eq(task:getCurrentStateName(), "run", "the inner change's state is current")
T.eq(task:isChanging(), false, "no change in progress afterwards")
S.clearHooks()

-- A change started from an exit function: the inner change completes, then the outer one goes on
-- with its own remaining steps and its own target.
local once = true
S.hooks.run = {exit = function()
  if once then
    once = false
    task:changeState("walk", "inner")
  end
end}
task:changeState("idle", "outer")
S.expect({
  "exit run",
  "exit run", "add 7", "enter walk inner",
  "add 5", "add 3", "add 5", "enter idle outer",
}, "change from an exit function")
T.eq(task:getCurrentStateName(), "idle", "the outer change's target is current")
S.clearHooks()

-- reset delivers queued events while the state is current, then leaves it and empties the table.
local events = {}
idle:addEvent(1, function(a, e) S.record("event", e.n) end)
task:addDelayEvent(nil, 1, {n = 1}, function(data) S.record("released", data and data.d) end, {d = "d1"})
task:setTimeout(50)
stateTable.y = 2
task:reset(stateTable)
S.expect({"event 1", "released d1", "exit idle", "remove 5", "remove 3", "remove 5"}, "reset")
T.eq(next(stateTable), nil, "reset empties the table")
T.eq(select("#", task:getCurrentStateName()), 0, "no state after reset")
T.eq(select("#", task:getTimeout()), 0, "no timeout after reset")

-- reset without a current state leaves the queue alone and still empties the table.
task:addDelayEvent(nil, 1, {n = 2}, function() S.record("released 2") end)
stateTable.z = 3
task:reset(stateTable)
S.expect({}, "reset without a state runs nothing")
T.eq(next(stateTable), nil, "table emptied without a state")
task:changeState()
task:handleDelayEvents()
S.expect({"add 5", "add 3", "add 5", "enter idle nil", "event 2", "released 2"}, "queue kept over the reset")

-- Violations: a state that is not in the graph, a task without a graph, an unbound task's callbacks.
T.truthy(T.raises(task.changeState, task, "nowhere"):find("lua stack"), "unknown state")
S.expect({}, "nothing ran for an unknown state")
T.eq(task:getCurrentStateName(), "idle", "state unchanged after the refused change")
local lonely = cfsm.newTask(function() end, function() end)
T.truthy(T.raises(lonely.changeState, lonely):find("lua stack"), "change without a graph")
local unbound = cfsm.newTask(function(a, tag) S.record("add", a, tag) end, function() end)
unbound:bindGraph(graph)
unbound:changeState("walk")
S.expect({"add nil 7", "enter walk nil"}, "an unbound task's callbacks get nil")
T.truthy(T.raises(task.bind, task, {}):find("lua stack"), "a second bind")
T.truthy(T.raises(unbound.bind, unbound, 1):find("lua stack"), "binding something that is not a table")

-- After unbind the tag functions are gone: their calls are reported and skipped, the rest runs.
unbound:unbind()
unbound:changeState("walk")
S.expect({"exit walk", "enter walk nil"}, "tag functions released by unbind")

-- A callback that fails is reported; the protocol goes on with its next step.
local failing = cfsm.newState("failing", function() error("enter fails") end, function() error("exit fails") end)
failing:addTag(8)
graph:addState(failing)
task:changeState("failing")
S.expect({"exit idle", "remove 5", "remove 3", "remove 5", "add 8"}, "a failing enter function")
task:changeState("idle")
S.expect({"remove 8", "add 5", "add 3", "add 5", "enter idle nil"}, "a failing exit function")
T.eq(task:isChanging(), false, "no change left in progress after failures")

-- Tasks work from coroutines, also one made in a coroutine that is gone; callbacks run on the
-- calling coroutine.
local orphan = coroutine.wrap(function() return S.task(graph) end)()
collectgarbage()
local thread
S.hooks.walk = {enter = function() S.record("on the caller", coroutine.running() == thread) end}
local co = coroutine.wrap(function()
  thread = coroutine.running()
  orphan:changeState("walk")
  coroutine.yield()
  orphan:changeState("run")
end)
co()
S.expect({"add 7", "enter walk nil", "on the caller true"}, "change from a coroutine")
co()
S.expect({"exit walk", "remove 7", "enter run nil"}, "change from the resumed coroutine")
S.clearHooks()

-- The callbacks of one change share the message handler and the bound table that the change put on
-- the stack once. Operations of the same task run from a callback, directly or in a coroutine, and a
-- callback that fails after them leave the later callbacks of the change their agent and arguments.
T.eq(task:getCurrentStateName(), "idle", "starting state")
S.hooks.idle = {exit = function(a)
  T.eq(a, agent, "agent of the exit function")
  task:handleEvent(nil, 1, {n = 3})
  coroutine.wrap(function()
    task:addDelayEvent(nil, 1, {n = 4}, function(data) S.record("released", data.d) end, {d = "d4"})
    task:handleDelayEvents()
  end)()
  error("exit fails after nested operations")
end}
S.hooks.walk = {enter = function(a, p) T.eq(a, agent, "agent of the enter function") S.record("param", p) end}
task:changeState("walk", "p")
S.expect({
  "exit idle", "event 3", "event 4", "released d4",
  "remove 5", "remove 3", "remove 5", "add 7", "enter walk p", "param p",
}, "nested operations and a failure inside one change")
S.clearHooks()
