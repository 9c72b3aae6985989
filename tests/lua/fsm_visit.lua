-- Visits of a state machine task: time in state, timelines, the timeout, the update function and the
-- sleep time each visit returns.
local T = require "testing"
local S = require "fsm_support"
local cfsm = S.cfsm

local MAX_DT = (1 << 32) - 1

-- A state whose timelines record "timeline <name> <time>"; timelines[i] = time.
local function timed(name, times, options)
  local s = S.state(name, options)
  for _, time in ipairs(times) do
    s:addTimeline(time, function() S.record("timeline", name, time) end)
  end
  return s
end

-- A fresh task in a fresh graph, entered into the first state; the log is emptied.
local function entered(states)
  local task = S.task(S.graph("g", states))
  task:changeState()
  S.take()
  return task
end

local function visit(task, dt)
  return task:visit(dt, 1700000000)
end

-- Timelines added out of order run sorted; among equal times the one added last runs first.
local ordered = S.state("ordered")
for i, time in ipairs({300, 100, 200, 100}) do
  ordered:addTimeline(time, function() S.record("timeline", i) end)
end
local task = entered({ordered})
T.eq(visit(task, 1000), nil, "nothing pending after the last timeline")
S.expect({"timeline 4", "timeline 2", "timeline 3", "timeline 1"}, "timeline order")

-- The visit results of a timeline walk, with and without a timeout.
for _, case in ipairs({
  -- times, timeout before the visit, dt, expected lines, expected result
  {{100, 200}, nil, 250, {"timeline a 100", "timeline a 200"}, nil},
  {{100, 200}, 1000, 250, {"timeline a 100", "timeline a 200"}, 750},
  {{100, 300}, nil, 150, {"timeline a 100"}, 150},
  {{100, 300}, 200, 150, {"timeline a 100"}, 50},
  {{0}, nil, 0, {"timeline a 0"}, nil},
  {{0}, 0, 0, {"timeout a", "timeline a 0"}, nil},
  {{100, 300}, 200, MAX_DT, {"timeout a", "timeline a 100", "timeline a 300"}, nil},
  {{100, 300}, 200, 1 << 31, {"timeout a", "timeline a 100", "timeline a 300"}, nil},
  {{(1 << 31) + 5}, 10, 3, {}, 7},
  {{}, 20, 5, {}, 15},
}) do
  local what = string.format("timelines %s, timeout %s, dt %d", table.concat(case[1], "/"), case[2], case[3])
  local t = entered({timed("a", case[1])})
  t:setTimeout(case[2])
  T.eq(visit(t, case[3]), case[5], what .. ": result")
  S.expect(case[4], what)
  T.eq(t:getSleepTime(), case[5], what .. ": getSleepTime")
end

-- The timeout counts down by dt over several visits and survives changes; it fires once.
local a, b = timed("a", {}), timed("b", {})
task = entered({a, b})
task:setTimeout(100)
T.eq(visit(task, 30), 70, "timeout counting down")
task:changeState("b")
S.take()
T.eq(task:getTimeout(), 70, "the timeout survives a change")
T.eq(visit(task, 70), nil, "timeout ran out")
S.expect({"timeout b"}, "timeout of the state current when it runs out")
T.eq(visit(task, 70), nil, "no second timeout")
S.expect({}, "fires once")

-- setTimeout: nil removes it, no argument sets 0 (due on the next visit), negative means none.
task:setTimeout(5)
task:setTimeout(nil)
T.eq(select("#", task:getTimeout()), 0, "nil removes the timeout")
task:setTimeout()
T.eq(task:getTimeout(), 0, "no argument sets 0")
T.eq(visit(task, 0), nil, "result after a zero timeout")
S.expect({"timeout b"}, "zero timeout runs on the next visit")
task:setTimeout(-3)
T.eq(select("#", task:getTimeout()), 0, "negative: no timeout")
task:setTimeout((1 << 32) + 9)
T.eq(task:getTimeout(), 9, "low 32 bits of the timeout")

-- The time in state wraps modulo 2^32; the low 32 bits of dt count, dt reaches update as given.
local updating = S.state("u", {update = true})
task = entered({updating})
T.eq(task:visit(MAX_DT, 7), 0, "a state with an update function asks for every tick")
T.eq(task:visit(-1, 8), 0, "dt -1 is 2^32-1")
T.eq(task:visit((1 << 32) + 5, 9), 0, "dt above 32 bits")
T.eq(task:visit(2.5, "x"), 0, "values without an integer value count as 0")
S.expect({"update u 4294967295 7", "update u 4294967295 8", "update u 5 9", "update u 0 0"}, "update arguments")
S.hooks.u = {update = function() S.record("changing", select("#", task:getChangingStateName()), task:isChanging()) end}
visit(task, 1)
S.expect({"update u 1 1700000000", "changing 0 false"}, "no change in progress during a visit")
S.clearHooks()
task:setTimeout(10)
T.eq(visit(task, 1), 0, "update function: 0 whatever the timeout")
S.take()

-- Delayed events run after the update function, unless it changed the state.
local other = S.state("other")
task = entered({updating, other})
updating:addEvent(9, function(agent, e) S.record("event", e.n) end)
other:addEvent(9, function(agent, e) S.record("event in other", e.n) end)
task:addDelayEvent(nil, 9, {n = 1})
visit(task, 1)
S.expect({"update u 1 1700000000", "event 1"}, "delayed events after the update function")
S.hooks.u = {update = function() task:changeState("other") end}
task:addDelayEvent(nil, 9, {n = 2})
T.eq(visit(task, 1), nil, "result from the new state")
S.expect({"update u 1 1700000000", "exit u", "enter other nil"}, "no delayed events after a change")
T.eq(visit(task, 1), nil, "next visit")
S.expect({"event in other 2"}, "the queued event waits for the next visit")
S.clearHooks()

-- A timeline that changes state stops the walk; the new state's timelines start from the first on
-- the next visit.
local first = timed("first", {10, 20})
local second = timed("second", {0, 5})
S.hooks.first = {enter = function() end}
first:addTimeline(10, function() task:changeState("second") end)
task = entered({first, second})
T.eq(visit(task, 100), 0, "result: the new state's first timeline is due now")
S.expect({"exit first", "enter second nil"}, "walk stopped by the change")
T.eq(visit(task, 3), 2, "the new state's walk from its first entry")
S.expect({"timeline second 0"}, "new state's timeline")
S.clearHooks()

-- A timeline at time 0 that re-enters its own state during a visit with dt 0 does not loop: the
-- visit ends after the first call, and every visit runs it once more.
local calls = 0
local loop = S.state("loop")
loop:addTimeline(0, function()
  calls = calls + 1
  task:changeState("loop")
end)
task = entered({loop})
T.eq(visit(task, 0), 0, "the re-entered state's timeline is due at once")
T.eq(calls, 1, "one call per visit")
T.eq(visit(task, 0), 0, "again")
T.eq(calls, 2, "one more call")
S.take()

-- Without a current state a visit runs nothing and returns the timeout, when there is one.
task = S.task(S.graph("g", {S.state("never")}))
T.eq(visit(task, 5), nil, "nothing without a state")
task:setTimeout(40)
T.eq(visit(task, 5), 40, "the timeout stands still without a state")
S.expect({}, "no callbacks without a state")

-- Dead tasks: nothing happens.
getmetatable(task).__gc(task)
T.eq(select("#", task:visit(1)), 0, "visit of a dead task")
T.eq(select("#", task:getSleepTime()), 0, "sleep time of a dead task")
