-- The tick protocol of behaviour tree nodes: composites, decorators, script leaves, events and sleep
-- times, observed through the order of script callbacks and the status a node ends each tick with.
local T = require "testing"
local B = require "cbehavior"
local bt = require "bevtest"

local function ticks(tick, n)
  local seen = {}
  for i = 1, n do seen[i] = tick() end
  return table.concat(seen, " ")
end

-- Empty composites.
for _, case in ipairs({
  {B.newSequence(), "success"},
  {B.newSelector(), "failure"},
  {B.newRandomSelector(), "failure"},
  {B.newParallel(), "success"},
  {B.newParallel(true), "success"},
}) do
  T.eq(bt.probe(case[1])(), case[2], "empty " .. case[1]:getName())
end
T.eq(ticks(bt.probe(B.newLoopSequence(3)), 4), "running running success running", "empty loop sequence of 3")
-- Without a usable limit a loop sequence runs for ever.
for _, limit in ipairs({{}, {"abc"}, {2.5}, {0}}) do
  T.eq(ticks(bt.probe(B.newLoopSequence(table.unpack(limit))), 5), "running running running running running",
       "loop sequence without limit")
end

-- A loop sequence runs its pass, resets its children between passes and stops after its limit.
do
  local loop = B.newLoopSequence(2)
  loop:addChild(bt.generic("g", {3}))
  loop:addChild(bt.action("a"))
  local tick = bt.probe(loop)
  T.eq(tick(), "running", "first pass")
  T.eq(bt.take(), "g:1 a g~3", "pass then reset of the children")
  T.eq(tick(), "success", "second pass completes the loop")
  T.eq(bt.take(), "g:1 a g~3", "second pass")
end

-- A sequence waiting at an event decorator keeps its place; the event lets it go on in the same tick.
do
  local sequence = B.newSequence()
  sequence:addChild(bt.action("A"))
  sequence:addChild(B.newDecoratorEvent(bt.action("C"), 5, function(agent, value) bt.note("event:" .. tostring(value)) end))
  sequence:addChild(bt.action("B"))
  local tick, task = bt.probe(sequence)
  T.eq(tick(), "ready", "waiting at the event")
  T.eq(bt.take(), "A", "first tick")
  T.eq(tick(), "ready", "still waiting")
  T.eq(bt.take(), "", "A is not run again")
  T.eq(task:pushEvent(5, "x"), true, "event delivered")
  T.eq(bt.take(), "event:x", "event function runs at once")
  T.eq(tick(), "success", "the sequence goes on")
  T.eq(bt.take(), "C B", "handler then the rest")
  T.eq(tick(), "ready", "a fresh run waits again")
  T.eq(bt.take(), "A", "fresh run")
end

-- A running child keeps its record; a child that finished under a running parallel starts afresh.
do
  local parallel = B.newParallel()
  parallel:addChild(bt.generic("done", {3}))
  parallel:addChild(bt.generic("long", {2, 2, 3}))
  local tick = bt.probe(parallel)
  T.eq(tick(), "running", "tick 1")
  T.eq(bt.take(), "done:1 long:1 done~3", "finished child reset by the step")
  T.eq(tick(), "running", "tick 2")
  T.eq(bt.take(), "done:1 long:2 done~3", "running child continues with status 2")
  T.eq(tick(), "success", "tick 3")
  T.eq(bt.take(), "done:1 long:2 done~3 long~3", "all done")
end

-- Stop on any: one success ends the parallel, and the step resets the child still running.
do
  local parallel = B.newParallel(true)
  parallel:addChild(bt.generic("quick", {3}))
  parallel:addChild(bt.generic("slow", {2}))
  local tick = bt.probe(parallel)
  T.eq(tick(), "success", "stop on any done")
  T.eq(bt.take(), "quick:1 slow:1 quick~3 slow~2", "running child reset")
  -- A failure ends the parallel at once: later children are not visited.
  local failing = B.newParallel()
  failing:addChild(bt.generic("bad", {4}))
  failing:addChild(bt.generic("never", {2}))
  T.eq(bt.probe(failing)(), "failure", "failing child")
  T.eq(bt.take(), "bad:1 bad~4", "later child not visited")
end

-- While resets its child as soon as the condition turns false; if leaves it to the step, after the
-- rest of the tick.
for _, case in ipairs({
  {B.newDecoratorWhile, "cond g~2 after"},
  {B.newDecoratorIf, "cond after g~2"},
}) do
  local answers, n = {true, true, false}, 0
  local decorator = case[1](bt.generic("g", {2}), function()
    n = n + 1
    bt.note("cond")
    return answers[n]
  end)
  local root = B.newSelector()
  root:addChild(decorator)
  root:addChild(bt.action("after"))
  local task = bt.run(root)
  task:visit()
  T.eq(bt.take(), "cond g:1", decorator:getName() .. " tick 1")
  task:visit()
  T.eq(bt.take(), "cond g:2", decorator:getName() .. " tick 2: condition checked while the child runs")
  task:visit()
  T.eq(bt.take(), case[2], decorator:getName() .. " when the condition turns false")
end

-- Not swaps success and failure; running and ready pass; the running decorator always runs.
for _, case in ipairs({{3, "failure"}, {4, "success"}, {2, "running"}, {1, "ready"}}) do
  T.eq(bt.probe(B.newDecoratorNot(bt.generic("n", {case[1]})))(), case[2], "not " .. case[1])
  T.eq(bt.probe(B.newDecoratorRunning(bt.generic("r", {case[1]})))(), "running", "running over " .. case[1])
end
bt.clear()

-- Condition values: only a value of 0 fails.
local errorValue = {}
for _, case in ipairs({
  {nil, "success"}, {false, "failure"}, {true, "success"}, {0, "failure"}, {1, "success"},
  {0.9, "failure"}, {-0.5, "failure"}, {1 << 32, "failure"}, {(1 << 32) + 1, "success"}, {2 ^ 32, "success"},
  {2 ^ 31, "success"}, {"0", "failure"}, {"0.5", "failure"}, {"abc", "success"}, {1e300, "success"},
  {-1e300, "success"}, {0 / 0, "success"}, {math.huge, "success"}, {{}, "success"}, {errorValue, "success"},
}) do
  local value = case[1]
  local condition = B.newCondition(function()
    if value == errorValue then error("condition failed") end
    return value
  end)
  T.eq(bt.probe(condition)(), case[2], "condition value " .. tostring(value))
  T.eq(bt.probe(B.newDecoratorIf(B.newAction(), function() return value end))(), value == errorValue and "success" or case[2],
       "if on " .. tostring(value))
end
-- A condition without a usable function counts as true; an action without one succeeds.
T.eq(bt.probe(B.newCondition(42))(), "success", "condition without a function")
T.eq(bt.probe(B.newAction())(), "success", "action without a function")
T.eq(bt.probe(B.newAction(function() error("action failed") end))(), "success", "failing action")

-- Generic leaf statuses: 1 to 4 as they are, true is Ready, numbers truncated; anything else fails.
for _, case in ipairs({
  {1, "ready"}, {2, "running"}, {3, "success"}, {4, "failure"}, {true, "ready"}, {false, "failure"},
  {nil, "failure"}, {5, "failure"}, {0, "failure"}, {2.9, "running"}, {"3", "success"}, {0 / 0, "failure"},
  {errorValue, "failure"},
}) do
  local value = case[1]
  local leaf = B.newGeneric(function()
    if value == errorValue then error("visit failed") end
    return value
  end)
  T.eq(bt.probe(leaf)(), case[2], "generic answer " .. tostring(value))
end

-- A generic leaf sees 1 on a fresh start and 2 when it was left running; its reset function gets the
-- status it leaves. Returning true keeps it waiting: visited again with 1, the sequence does not move on.
do
  local sequence = B.newSequence()
  sequence:addChild(bt.generic("g", {2, 3, true, 1, 3}))
  sequence:addChild(bt.action("next"))
  local tick = bt.probe(sequence)
  T.eq(tick(), "running", "running")
  T.eq(tick(), "success", "done")
  T.eq(bt.take(), "g:1 g:2 next g~3", "status 2 on the next tick, reset with 3")
  T.eq(tick(), "ready", "waiting")
  T.eq(tick(), "ready", "still waiting")
  T.eq(tick(), "success", "done again")
  T.eq(bt.take(), "g:1 g:1 g:1 next g~3", "visited with 1 while waiting")
end

-- Generic init tables: one per task, the same table in every call of that task; a non-table gives nil.
do
  local made = 0
  local seen = {}
  local leaf = B.newGeneric(function(agent, status, data)
    seen[#seen + 1] = {agent, data}
    return 2
  end, function(agent)
    made = made + 1
    return {owner = agent}
  end, function(agent, status, data)
    seen[#seen + 1] = {agent, data}
  end)
  local tree = B.newTree(leaf)
  local a, b = {}, {}
  local ta, tb = B.newTask(), B.newTask()
  ta:bind(a) ta:bindTree(tree)
  tb:bind(b) tb:bindTree(tree)
  T.eq(made, 2, "one init per task")
  ta:visit() tb:visit() ta:visit() ta:reset()
  T.eq(#seen, 4, "three visits and a reset")
  for _, call in ipairs(seen) do
    T.truthy(call[2] ~= nil and call[2].owner == call[1], "the task's own table")
  end
  T.truthy(seen[1][2] == seen[3][2] and seen[3][2] == seen[4][2], "the same table within a task")
  -- Binding again makes a new table.
  local first = seen[1][2]
  ta:bindTree(tree)
  T.eq(made, 3, "init runs again on rebinding")
  ta:visit()
  T.truthy(seen[5][2] ~= first and seen[5][2].owner == a, "a new table")

  local plain = B.newGeneric(function(_, _, data) seen.plain = data == nil return 3 end, function() return 5 end)
  bt.run(plain):visit()
  T.eq(seen.plain, true, "an init result that is not a table gives nil")
end

-- Events: the handler restarts when its event arrives while it runs.
do
  local event = B.newDecoratorEvent(bt.generic("h", {2}), 9)
  local tick, task = bt.probe(event)
  T.eq(tick(), "ready", "waiting for the event")
  T.eq(task:pushEvent(9), true, "event")
  T.eq(tick(), "running", "handler runs")
  T.eq(tick(), "running", "handler still runs")
  T.eq(bt.take(), "h:1 h:2", "handler continues")
  T.eq(task:pushEvent(9), true, "event while running")
  T.eq(bt.take(), "h~2", "running handler reset at once")
  T.eq(tick(), "running", "decorator stays running")
  T.eq(bt.take(), "h:1", "handler restarts")
  T.eq(task:pushEvent(10), false, "no decorator for the id")
end

-- An event decorator without a child: its function gets nil without an argument, then the visit fails.
do
  local got = "unset"
  local event = B.newDecoratorEvent(nil, 7, function(_, value) got = value end)
  T.eq(event:getName(), "DecoratorEvent:7", "name")
  local tick, task = bt.probe(event)
  T.eq(tick(), "ready", "waiting")
  T.eq(task:pushEvent(7), true, "delivered")
  T.eq(got, nil, "no argument gives nil")
  T.eq(tick(), "failure", "no child fails")
  T.eq(task:pushEvent(7, false), true, "delivered again")
  T.eq(got, false, "argument passed")
  -- A failing event function still marks the trigger.
  local failing = B.newDecoratorEvent(B.newAction(), 8, function() error("handler failed") end)
  local tick2, task2 = bt.probe(failing)
  tick2()
  T.eq(task2:pushEvent(8), true, "failing function")
  T.eq(tick2(), "success", "trigger set anyway")
end

-- A trigger that arrives while an earlier child of the running sequence runs is lost at the end of the
-- next tick.
do
  local sequence = B.newSequence()
  sequence:addChild(bt.generic("first", {2, 2, 3}))
  sequence:addChild(B.newDecoratorEvent(bt.action("handled"), 3))
  local tick, task = bt.probe(sequence)
  T.eq(tick(), "running", "first runs")
  task:pushEvent(3)
  T.eq(tick(), "running", "first still runs: the step clears the trigger")
  T.eq(tick(), "ready", "first done, the event is lost")
  T.eq(bt.take(), "first:1 first:2 first:2", "handler not run; nothing below a waiting node is reset")
end

-- Two decorators with one id: only the later one in pre-order is triggered.
do
  local root = B.newParallel()
  root:addChild(B.newDecoratorEvent(bt.action("early"), 4))
  root:addChild(B.newDecoratorEvent(bt.action("late"), 4))
  local task = bt.run(root)
  task:visit()
  task:pushEvent(4)
  task:visit()
  T.eq(bt.take(), "late", "later decorator wins")
end

-- Sleep times: the smallest non-zero time along running nodes; a node reporting 0 cuts its children off.
do
  for _, case in ipairs({
    {500, 100, 100}, {0, 100, 0}, {500, 0, 500}, {100, 500, 100},
  }) do
    local child = bt.generic("c", {2})
    local root = B.newSequence()
    root:addChild(child)
    local task, tree = bt.run(root)
    task:setNodeSleepTime(root, case[1])
    task:setNodeSleepTime(child, case[2])
    T.eq(task:getSleepTime(), 0, "nothing running before the first tick")
    task:visit()
    T.eq(task:getSleepTime(), case[3], string.format("root %d, child %d", case[1], case[2]))
    -- Sleep times survive resets; a new binding starts from fresh records.
    task:reset()
    task:visit()
    T.eq(task:getSleepTime(), case[3], "after a reset")
    bt.clear()
    task:bindTree(tree)
    task:visit()
    T.eq(task:getSleepTime(), 0, "after binding the tree again")
    T.eq(bt.take(), "c:1", "the running leaf starts afresh")
  end
  bt.clear()
  local condition = B.newCondition(function() return true end)
  local root = B.newDecoratorRunning(condition)
  local task = bt.run(root)
  task:setNodeSleepTime(root, 300)
  task:setNodeSleepTime(condition, 5)
  task:visit()
  T.eq(task:getSleepTime(), 300, "a condition leaf ignores its sleep time")
end

-- Two tasks on one tree run independently.
do
  local event = B.newDecoratorEvent(bt.generic("h", {2}), 1)
  local tree = B.newTree(event)
  local a, b = B.newTask(), B.newTask()
  a:bind({}) a:bindTree(tree)
  b:bind({}) b:bindTree(tree)
  a:pushEvent(1)
  a:visit() b:visit() a:visit()
  T.eq(bt.take(), "h:1 h:2", "only the task that got the event runs its handler")
end
