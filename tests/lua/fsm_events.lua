-- Events of a state machine task: immediate handling through the current state and the graph,
-- canHandleEvent, and delayed events with their release functions on every path that drops them.
local T = require "testing"
local S = require "fsm_support"
local cfsm = S.cfsm

local function handler(where)
  return function(agent, value) S.record(where, type(value) == "table" and value.n or value) end
end

local idle = S.state("idle")
local busy = S.state("busy")
idle:addEvent(1, handler("idle"))
local graph = S.graph("g", {idle, busy})
graph:addEvent(1, handler("graph"))
graph:addEvent(2, handler("graph"))
local task = S.task(graph)

-- Without a current state every event counts as handled by canHandleEvent; handleEvent reaches the
-- graph only.
T.eq(task:canHandleEvent(77), 1, "no state: any event")
T.eq(task:handleEvent(nil, 1, "v"), true, "graph handler without a state")
S.expect({"graph v"}, "graph handler")
task:changeState()
S.take()

-- The current state's handler first; a name of another state reaches only the graph; no handler at
-- all gives false. canHandleEvent answers with integers, so 0 is still true in a condition.
for _, case in ipairs({
  {nil, 1, true, {"idle v"}},
  {"idle", 1, true, {"idle v"}},
  {"busy", 1, true, {"graph v"}},
  {nil, 2, true, {"graph v"}},
  {nil, 3, false, {}},
  {"busy", 3, false, {}},
}) do
  local what = string.format("event %d for %s", case[2], case[1])
  T.eq(task:handleEvent(case[1], case[2], "v"), case[3], what)
  S.expect(case[4], what)
end
T.eq(task:canHandleEvent(1), 1, "state handler")
T.eq(task:canHandleEvent(2), 1, "graph handler")
T.eq(task:canHandleEvent(3), 0, "no handler")
T.eq(math.type(task:canHandleEvent(3)), "integer", "an integer, not a boolean")
T.truthy(T.raises(task.handleEvent, task, nil, "x"):find("number expected"), "event id must be an integer")
T.truthy(T.raises(task.handleEvent, task, {}, 1):find("string expected"), "a name must be a string")
T.eq(task:handleEvent(nil, 1), true, "a missing value is passed as nil")
S.expect({"idle nil"}, "nil value")

-- A second handler for the same id replaces the first, whose function is released.
local released = setmetatable({}, {__mode = "k"})
do
  local first = function() S.record("first") end
  released[first] = true
  idle:addEvent(4, first)
  idle:addEvent(4, function() S.record("second") end)
  idle:addEvent(4, "not a function")
end
collectgarbage()
collectgarbage()
T.eq(next(released), nil, "the replaced handler is released")
task:handleEvent(nil, 4)
S.expect({"second"}, "the second handler is kept")

-- Delayed events: handled in order with their release functions right after, which get their data
-- table or nil. A value that is not a table queues nothing and keeps no release function.
local function release(tag)
  return function(data) S.record("release", tag, data and data.d) end
end
task:addDelayEvent(nil, 1, {n = 1}, release("a"), {d = "da"})
task:addDelayEvent("busy", 1, {n = 2}, release("b"))
task:addDelayEvent(nil, 3, {n = 3}, release("c"), "not a table")
task:addDelayEvent(nil, 1, "not a table", release("never"))
task:handleDelayEvents()
S.expect({"idle 1", "release a da", "graph 2", "release b nil", "release c nil"}, "delayed events")
task:handleDelayEvents()
S.expect({}, "the queue is empty")

-- Events added by callbacks during a pass are handled in the same pass; a nested pass from a handler
-- takes the rest of the queue, and no entry is handled or released twice.
idle:addEvent(5, function(agent, e)
  S.record("five", e.n)
  if e.n == 1 then
    task:addDelayEvent(nil, 5, {n = 3}, release("3"))
    task:handleDelayEvents()
  end
end)
task:addDelayEvent(nil, 5, {n = 1}, release("1"))
task:addDelayEvent(nil, 5, {n = 2}, release("2"))
task:handleDelayEvents()
S.expect({"five 1", "five 2", "release 2 nil", "five 3", "release 3 nil", "release 1 nil"}, "re-entrant pass")

-- A release function that queues another event: the pass goes on until the queue is empty.
local again = true
task:addDelayEvent(nil, 1, {n = 6}, function()
  S.record("release 6")
  if again then
    again = false
    task:addDelayEvent(nil, 1, {n = 7}, release("7"))
  end
end)
task:handleDelayEvents()
S.expect({"idle 6", "release 6", "idle 7", "release 7 nil"}, "events queued by a release function")

-- unbind drops the queue without handling it, release functions still run; so does collection.
task:addDelayEvent(nil, 1, {n = 8}, release("8"), {d = "unbind"})
task:unbind()
S.expect({"release 8 unbind"}, "unbind releases the queue")
local collected = S.task(graph)
collected:changeState()
collected:addDelayEvent(nil, 1, {n = 9}, function(data)
  S.record("release 9", data.d, select("#", collected:getCurrentStateName()))
end, {d = "gc"})
S.take()
getmetatable(collected).__gc(collected)
S.expect({"release 9 gc 0"}, "collection releases the queue; the box is already dead")
do
  local dropped = S.task(graph)
  dropped:addDelayEvent(nil, 1, {n = 10}, release("10"))
end
collectgarbage()
collectgarbage()
S.expect({"release 10 nil"}, "a task collected by the garbage collector releases its queue")

-- A task without a graph handles no graph event and does not crash asking.
local lonely = S.task(nil)
T.eq(lonely:canHandleEvent(1), 1, "no state: any event")
T.eq(lonely:handleEvent(nil, 1, "v"), false, "no graph, no state: not handled")
lonely:bindGraph(graph)
lonely:changeState("busy")
lonely:bindGraph(nil)
S.take()
T.eq(lonely:canHandleEvent(1), 0, "no graph: only the state's handlers")
T.eq(lonely:handleEvent(nil, 1), false, "no graph: not handled")
lonely:addDelayEvent(nil, 1, {n = 11}, release("11"))
lonely:handleDelayEvents()
S.expect({"release 11 nil"}, "an unhandled delayed event is still released")

-- Dead tasks answer with their dead results.
getmetatable(lonely).__gc(lonely)
T.eq(lonely:handleEvent(nil, 1), false, "dead handleEvent")
T.eq(lonely:canHandleEvent(1), 0, "dead canHandleEvent")
T.eq(lonely:isChanging(), false, "dead isChanging")
for _, method in ipairs({"getCurrentStateName", "getChangingStateName", "getTimeout", "visit"}) do
  T.eq(select("#", lonely[method](lonely)), 0, "dead " .. method)
end
lonely:addDelayEvent(nil, 1, {}, release("dead"))
lonely:handleDelayEvents()
lonely:changeState("idle")
lonely:reset()
lonely:unbind()
S.expect({}, "a dead task runs nothing")

-- A task still holding queued events when the state closes releases them from its finalizer.
closingTask = S.task(graph)
closingTask:addDelayEvent(nil, 1, {n = 12}, function() end)
