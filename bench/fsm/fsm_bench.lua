-- State machine tasks (cfsm) against a table-driven state machine written in Lua with the same
-- protocol, both driven from a script over 10,000 tasks in a three-state machine.
--
--     luahost bench/fsm/fsm_bench.lua [repetitions] [tasks] [operation kind]
--
-- With an operation ("visit", "changeState", "delayed event") and a kind ("native", "lua"), only that
-- one is run, once, untimed: for instruction counts under callgrind, one run per kind, minus the
-- count of the operation "build" (building the machine alone).
-- The machine: "patrol" has timelines at 40 and 80 time units after entry, "chase" an update
-- function, "rest" a timeline at 60; every state has enter and exit functions, two tags and a handler
-- for event 1, the graph one for event 2. Callbacks only count into the agent's table. The Lua machine
-- calls its callbacks directly, without the protected call that isolates each native callback's
-- errors. Measured, each over all tasks:
--   visit    one visit per task with dt 10 (tasks spread over the three states)
--   change   one changeState per task, cycling through the three states
--   events   three delayed events queued per task, delivered by the next visit
-- Each repetition runs the native and the Lua machine back to back, alternating which goes first;
-- before timing, both machines' agents are checked to count the same callbacks.
-- Printed: median operations per second of each and the median ratio Lua time / native time.

package.path = (arg[0]:match("^(.*)/") or ".") .. "/../lib/?.lua;" .. package.path
local bench = require "bench"
local cfsm = require "cfsm"
require "table_expand"

local repetitions = tonumber(arg[1]) or 7
local TASKS = tonumber(arg[2]) or 10000
local onlyOperation, onlyKind = arg[3], arg[4]
local ROUNDS = 20
local DT = 10
local STATE_NAMES = {"patrol", "chase", "rest"}

---------------------------------------------------------------------------------------------------
-- Callbacks shared by both machines
---------------------------------------------------------------------------------------------------

local function onEnter(agent) agent.enters = agent.enters + 1 end
local function onExit(agent) agent.exits = agent.exits + 1 end
local function onUpdate(agent) agent.updates = agent.updates + 1 end
local function onTimeline(agent) agent.timelines = agent.timelines + 1 end
local function onEvent(agent, event) agent.events = agent.events + event.n end
local function addTag(agent, tag) agent.tags = agent.tags + 1 end
local function removeTag(agent, tag) agent.tags = agent.tags - 1 end

local function newAgent()
  return {enters = 0, exits = 0, updates = 0, timelines = 0, events = 0, tags = 0}
end

---------------------------------------------------------------------------------------------------
-- The Lua machine: states and graphs are tables, a task is a table, the protocol is the same
---------------------------------------------------------------------------------------------------

local LuaFsm = {}

function LuaFsm.state(name, enter, exit, update)
  return {name = name, enter = enter, exit = exit, update = update, tags = {}, timelines = {}, events = {}}
end

function LuaFsm.addTimeline(state, time, f)
  local list = state.timelines
  local at = 1
  while list[at] and list[at].time < time do at = at + 1 end
  table.insert(list, at, {time = time, f = f})
end

function LuaFsm.task(graph, agent)
  return {graph = graph, agent = agent, addTag = addTag, removeTag = removeTag, current = false,
          changing = false, timeInState = 0, timeout = -1, timelineIndex = 0, queue = {}, head = 1, tail = 0}
end

local function clearTable(t)
  for k in pairs(t) do t[k] = nil end
end

function LuaFsm.changeState(task, name, param, stateTable)
  local target = task.graph.states[name or task.graph.default]
  local outer = task.changing
  task.changing = target
  local current = task.current
  local agent = task.agent
  if current then
    if current.exit then current.exit(agent) end
    local tags = current.tags
    for i = 1, #tags do task.removeTag(agent, tags[i]) end
  end
  if stateTable then clearTable(stateTable) end
  task.current = target
  task.timeInState = 0
  task.timelineIndex = #target.timelines > 0 and 1 or 0
  local tags = target.tags
  for i = 1, #tags do task.addTag(agent, tags[i]) end
  if target.enter then target.enter(agent, param) end
  task.changing = outer
end

function LuaFsm.handleEvent(task, name, id, value)
  local current = task.current
  if current and (name == nil or name == current.name) then
    local h = current.events[id]
    if h then h(task.agent, value) return true end
  end
  local h = task.graph.events[id]
  if h then h(task.agent, value) return true end
  return false
end

function LuaFsm.addDelayEvent(task, name, id, value)
  local tail = task.tail + 1
  task.tail = tail
  task.queue[tail] = {name = name, id = id, value = value}
end

function LuaFsm.handleDelayEvents(task)
  local queue = task.queue
  while task.head <= task.tail do
    local event = queue[task.head]
    queue[task.head] = nil
    task.head = task.head + 1
    LuaFsm.handleEvent(task, event.name, event.id, event.value)
  end
  task.head, task.tail = 1, 0
end

function LuaFsm.visit(task, dt, now)
  local state = task.current
  if state then
    task.timeInState = (task.timeInState + dt) % 4294967296
    if task.timeout >= 0 then
      task.timeout = task.timeout - dt
      if task.timeout <= 0 then
        task.timeout = -1
        if state.timeout then state.timeout(task.agent) end
        if task.current ~= state then goto result end
      end
    end
    local timelines = state.timelines
    while task.timelineIndex > 0 and task.timeInState >= timelines[task.timelineIndex].time do
      local entry = timelines[task.timelineIndex]
      task.timelineIndex = task.timelineIndex < #timelines and task.timelineIndex + 1 or 0
      entry.f(task.agent)
      if task.current ~= state or task.timeInState == 0 then goto result end
    end
    if state.update then
      state.update(task.agent, dt, now)
      if task.current ~= state then goto result end
    end
    LuaFsm.handleDelayEvents(task)
  end
  ::result::
  local current = task.current
  if current and current.update then return 0 end
  local r = -1
  if current and task.timelineIndex > 0 then
    r = math.max(current.timelines[task.timelineIndex].time - task.timeInState, 0)
  end
  if task.timeout >= 0 and (r == -1 or task.timeout < r) then r = task.timeout end
  return r >= 0 and r or nil
end

---------------------------------------------------------------------------------------------------
-- Building both machines
---------------------------------------------------------------------------------------------------

local function buildNative()
  local states = {
    cfsm.newState("patrol", onEnter, onExit),
    cfsm.newState("chase", onEnter, onExit, onUpdate),
    cfsm.newState("rest", onEnter, onExit),
  }
  states[1]:addTimeline(40, onTimeline)
  states[1]:addTimeline(80, onTimeline)
  states[3]:addTimeline(60, onTimeline)
  local graph = cfsm.newGraph("bench", "patrol")
  for i, s in ipairs(states) do
    s:addTag(i)
    s:addTag(10 + i)
    s:addEvent(1, onEvent)
    graph:addState(s)
  end
  graph:addEvent(2, onEvent)
  local tasks, agents = {}, {}
  for i = 1, TASKS do
    local agent = newAgent()
    local task = cfsm.newTask(addTag, removeTag)
    task:bind(agent)
    task:bindGraph(graph)
    task:changeState(STATE_NAMES[i % 3 + 1])
    tasks[i], agents[i] = task, agent
  end
  return {graph = graph, states = states, tasks = tasks, agents = agents}
end

local function buildLua()
  local states = {
    LuaFsm.state("patrol", onEnter, onExit),
    LuaFsm.state("chase", onEnter, onExit, onUpdate),
    LuaFsm.state("rest", onEnter, onExit),
  }
  LuaFsm.addTimeline(states[1], 40, onTimeline)
  LuaFsm.addTimeline(states[1], 80, onTimeline)
  LuaFsm.addTimeline(states[3], 60, onTimeline)
  local graph = {default = "patrol", states = {}, events = {[2] = onEvent}}
  for i, s in ipairs(states) do
    s.tags = {i, 10 + i}
    s.events[1] = onEvent
    graph.states[s.name] = s
  end
  local tasks, agents = {}, {}
  for i = 1, TASKS do
    local agent = newAgent()
    local task = LuaFsm.task(graph, agent)
    LuaFsm.changeState(task, STATE_NAMES[i % 3 + 1])
    tasks[i], agents[i] = task, agent
  end
  return {graph = graph, tasks = tasks, agents = agents}
end

---------------------------------------------------------------------------------------------------
-- The measured operations, each over all tasks, ROUNDS times
---------------------------------------------------------------------------------------------------

local eventValues = {{n = 1}, {n = 2}, {n = 3}}

local operations = {
  {
    name = "visit",
    count = TASKS * ROUNDS,
    native = function(m)
      local tasks = m.tasks
      for r = 1, ROUNDS do
        for i = 1, TASKS do tasks[i]:visit(DT, r) end
      end
    end,
    lua = function(m)
      local tasks, visit = m.tasks, LuaFsm.visit
      for r = 1, ROUNDS do
        for i = 1, TASKS do visit(tasks[i], DT, r) end
      end
    end,
  },
  {
    name = "changeState",
    count = TASKS * ROUNDS,
    native = function(m)
      local tasks = m.tasks
      for r = 1, ROUNDS do
        local name = STATE_NAMES[r % 3 + 1]
        for i = 1, TASKS do tasks[i]:changeState(name) end
      end
    end,
    lua = function(m)
      local tasks, change = m.tasks, LuaFsm.changeState
      for r = 1, ROUNDS do
        local name = STATE_NAMES[r % 3 + 1]
        for i = 1, TASKS do change(tasks[i], name) end
      end
    end,
  },
  {
    name = "delayed event",
    count = TASKS * ROUNDS * 3,
    native = function(m)
      local tasks = m.tasks
      for r = 1, ROUNDS do
        for i = 1, TASKS do
          local task = tasks[i]
          task:addDelayEvent(nil, 1, eventValues[1])
          task:addDelayEvent(nil, 2, eventValues[2])
          task:addDelayEvent(nil, 1, eventValues[3])
          task:handleDelayEvents()
        end
      end
    end,
    lua = function(m)
      local tasks, add, handle = m.tasks, LuaFsm.addDelayEvent, LuaFsm.handleDelayEvents
      for r = 1, ROUNDS do
        for i = 1, TASKS do
          local task = tasks[i]
          add(task, nil, 1, eventValues[1])
          add(task, nil, 2, eventValues[2])
          add(task, nil, 1, eventValues[3])
          handle(task)
        end
      end
    end,
  },
}

---------------------------------------------------------------------------------------------------
-- Checking and timing
---------------------------------------------------------------------------------------------------

local function sameCounts(a, b)
  for i = 1, TASKS do
    for k, v in pairs(a.agents[i]) do
      if b.agents[i][k] ~= v then
        error(string.format("task %d: %s is %s natively and %s in Lua", i, k, v, b.agents[i][k]))
      end
    end
  end
end

-- Both machines must have counted the same callbacks after the same operations.
if not onlyOperation then
  local native, lua = buildNative(), buildLua()
  for _, op in ipairs(operations) do
    op.native(native)
    op.lua(lua)
    sameCounts(native, lua)
  end
end

if onlyOperation then
  if onlyOperation == "build" then
    return onlyKind == "native" and buildNative() or buildLua()
  end
  for _, op in ipairs(operations) do
    if op.name == onlyOperation then
      op[onlyKind](onlyKind == "native" and buildNative() or buildLua())
      return
    end
  end
  error("no operation " .. onlyOperation)
end

local native, lua = buildNative(), buildLua()
collectgarbage()
print(string.format("%d tasks, %d repetitions of %d rounds", TASKS, repetitions, ROUNDS))
print(string.format("%-16s %14s %14s %12s", "operation", "native ops/s", "Lua ops/s", "median ratio"))
for _, op in ipairs(operations) do
  local times = {native = {}, lua = {}}
  for rep = 1, repetitions do
    for _, kind in ipairs(bench.turns({"native", "lua"}, rep)) do
      times[kind][rep] = bench.timed(op[kind], kind == "native" and native or lua)
    end
  end
  print(string.format("%-16s %14.0f %14.0f %12.2f", op.name, op.count / bench.median(times.native),
                      op.count / bench.median(times.lua), bench.medianRatio(times.lua, times.native)))
end
