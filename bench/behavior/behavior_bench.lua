-- The cbehavior module against the same behaviour tree written in plain Lua (closures, one state table
-- per agent), all ticking the same 20-node tree for many agents. Two plain Lua trees: one with the
-- same visit/step/reset protocol, and a minimal one that only visits.
--
--     luahost bench/behavior/behavior_bench.lua [repetitions] [agents] [ticks] [only]
--
-- With `only` (1 cbehavior, 2 plain Lua with the same protocol, 3 plain Lua visit only) it just builds
-- that contender's tasks and ticks them, for instruction counts under callgrind: the difference between
-- a run of T ticks and one of 0 ticks, divided by agents x T, is the cost of one tick.
--
-- The tree has 12 composites and decorators and 8 condition and action leaves calling trivial Lua
-- functions; every leaf runs once a tick, and the root stays running, so each tick also steps and
-- resets. All are checked to make the same leaf calls before anything is timed; then they take turns.
-- Printed: the median time per tick of each, the median ratio to cbehavior, the garbage each makes per
-- tick in steady state, and the script heap a task takes.

package.path = (arg[0]:match("^(.*)/") or ".") .. "/../lib/?.lua;" .. package.path
local bench = require "bench"
local B = require "cbehavior"

local repetitions = tonumber(arg[1]) or 5
local AGENTS = tonumber(arg[2]) or 1000
local TICKS = tonumber(arg[3]) or 1000

local clock = os.clock

-- The leaf functions, shared by both versions.
local function falseCondition(agent) return false end
local function trueCondition(agent) return true end
local function act(agent) agent.acts = agent.acts + 1 end

---------------------------------------------------------------------------------------------------
-- The plain Lua tree with the same protocol: each node a table of closures over its id and children;
-- a task's state is one flat array: status at id, child index at N + id, passes at 2N + id.
---------------------------------------------------------------------------------------------------

local READY, RUNNING, SUCCESS, FAILURE = 1, 2, 3, 4
local N = 20
local LuaTree = {}

local function luaNodes()
  local count = 0
  local nodes = {}

  local function node(kids, visit, onReset)
    count = count + 1
    local id = count
    local n = #kids
    local self = {id = id}
    local reset
    if n == 0 then
      reset = function(s)
        if s[id] == READY then return end
        s[id] = READY
      end
    else
      reset = function(s)
        if s[id] == READY then return end
        if onReset then s[N + id] = 0 s[N + N + id] = 0 end
        s[id] = READY
        for i = 1, n do kids[i].reset(s) end
      end
    end
    self.reset = reset
    self.step = function(s)
      if s[id] == RUNNING then
        for i = 1, n do kids[i].step(s) end
      else
        reset(s)
      end
    end
    self.visit = visit(id, kids, n)
    return self
  end

  -- Sequence and selector: `goOn` is the child result that moves to the next child.
  local function ordered(goOn, done)
    return function(kids)
      return node(kids, function(id, kids, n)
        return function(s, agent)
          local at = N + id
          local index = s[at]
          while index < n do
            local r = kids[index + 1].visit(s, agent)
            if r ~= goOn then s[id] = r return r end
            index = index + 1
            s[at] = index
          end
          s[id] = done
          return done
        end
      end, true)
    end
  end
  nodes.sequence = ordered(SUCCESS, SUCCESS)
  nodes.selector = ordered(FAILURE, FAILURE)

  function nodes.loop(kids, maxLoops)
    return node(kids, function(id, kids, n)
      return function(s, agent)
        local at = N + id
        local index = s[at]
        while index < n do
          local r = kids[index + 1].visit(s, agent)
          if r ~= SUCCESS then s[id] = r return r end
          index = index + 1
          s[at] = index
        end
        s[at] = 0
        local loops = s[N + at] + 1
        s[N + at] = loops
        if maxLoops ~= 0 and loops >= maxLoops then s[id] = SUCCESS return SUCCESS end
        s[id] = RUNNING
        for i = 1, n do kids[i].reset(s) end
        return RUNNING
      end
    end, true)
  end

  function nodes.parallel(kids)
    return node(kids, function(id, kids, n)
      return function(s, agent)
        local allDone = true
        for i = 1, n do
          local kid = kids[i]
          if kid.condition then kid.reset(s) end
          if s[kid.id] ~= SUCCESS then
            local r = kid.visit(s, agent)
            if r == FAILURE then s[id] = FAILURE return FAILURE end
            if r == RUNNING then allDone = false end
          end
        end
        local r = allDone and SUCCESS or RUNNING
        s[id] = r
        return r
      end
    end)
  end

  function nodes.negate(child)
    return node({child}, function(id, kids)
      local visitChild = kids[1].visit
      return function(s, agent)
        local r = visitChild(s, agent)
        if r == SUCCESS then r = FAILURE elseif r == FAILURE then r = SUCCESS end
        s[id] = r
        return r
      end
    end)
  end

  function nodes.condition(fn)
    local n = node({}, function(id)
      return function(s, agent)
        local r = fn(agent) and SUCCESS or FAILURE
        s[id] = r
        return r
      end
    end)
    n.condition = true
    return n
  end

  function nodes.action(fn)
    return node({}, function(id)
      return function(s, agent)
        fn(agent)
        s[id] = SUCCESS
        return SUCCESS
      end
    end)
  end

  function nodes.count() return count end
  return nodes
end

function LuaTree.new(build)
  local nodes = luaNodes()
  local root = build(nodes)
  assert(nodes.count() == N, "20 nodes")
  return {root = root}
end

function LuaTree.newTask(tree, agent)
  local s = {agent = agent, root = tree.root}
  for i = 1, N do s[i], s[N + i], s[N + N + i] = READY, 0, 0 end
  return s
end

function LuaTree.visit(s)
  local root = s.root
  root.visit(s, s.agent)
  root.step(s)
end

---------------------------------------------------------------------------------------------------
-- The minimal plain Lua tree: visits only. A composite keeps the index of the child it works on and
-- clears it when it finishes, a loop its pass count; nothing else is kept and nothing is stepped or
-- reset. It makes the same calls as the others on this tree, though not on every tree.
---------------------------------------------------------------------------------------------------

local MinimalTree = {}

local function minimalNodes()
  local count = 0
  local nodes = {}
  local function newId()
    count = count + 1
    return count
  end

  local function ordered(goOn)
    return function(kids)
      local id, n = newId(), #kids
      return function(s, agent)
        local index = s[id]
        while index < n do
          local r = kids[index + 1](s, agent)
          if r ~= goOn then
            s[id] = r == RUNNING and index or 0
            return r
          end
          index = index + 1
        end
        s[id] = 0
        return goOn
      end
    end
  end
  nodes.sequence = ordered(SUCCESS)
  nodes.selector = ordered(FAILURE)

  function nodes.loop(kids, maxLoops)
    local id, n = newId(), #kids
    return function(s, agent)
      local index = s[id]
      while index < n do
        local r = kids[index + 1](s, agent)
        if r ~= SUCCESS then
          s[id] = r == RUNNING and index or 0
          return r
        end
        index = index + 1
      end
      s[id] = 0
      local loops = s[N + id] + 1
      s[N + id] = loops
      if maxLoops ~= 0 and loops >= maxLoops then s[N + id] = 0 return SUCCESS end
      return RUNNING
    end
  end

  function nodes.parallel(kids)
    newId()
    local n = #kids
    return function(s, agent)
      local allDone = true
      for i = 1, n do
        local r = kids[i](s, agent)
        if r == FAILURE then return FAILURE end
        if r == RUNNING then allDone = false end
      end
      return allDone and SUCCESS or RUNNING
    end
  end

  function nodes.negate(child)
    newId()
    return function(s, agent)
      local r = child(s, agent)
      if r == SUCCESS then return FAILURE elseif r == FAILURE then return SUCCESS end
      return r
    end
  end

  function nodes.condition(fn)
    newId()
    return function(s, agent) return fn(agent) and SUCCESS or FAILURE end
  end

  function nodes.action(fn)
    newId()
    return function(s, agent) fn(agent) return SUCCESS end
  end

  function nodes.count() return count end
  return nodes
end

function MinimalTree.new(build)
  local nodes = minimalNodes()
  local root = build(nodes)
  assert(nodes.count() == N, "20 nodes")
  return {root = root}
end

function MinimalTree.newTask(tree, agent)
  local s = {agent = agent, root = tree.root}
  for i = 1, N do s[i], s[N + i] = 0, 0 end
  return s
end

function MinimalTree.visit(s)
  s.root(s, s.agent)
end

---------------------------------------------------------------------------------------------------
-- The tree, described once for both.
---------------------------------------------------------------------------------------------------

local function describe(k)
  return k.parallel({
    k.sequence({
      k.negate(k.condition(falseCondition)),
      k.selector({k.negate(k.condition(trueCondition)), k.action(act)}),
      k.action(act),
    }),
    k.loop({
      k.sequence({k.condition(trueCondition), k.negate(k.negate(k.action(act)))}),
      k.selector({k.negate(k.condition(trueCondition)), k.sequence({k.action(act)})}),
    }, 0),
  })
end

local native = {
  parallel = function(children)
    local n = B.newParallel(false)
    for _, c in ipairs(children) do n:addChild(c) end
    return n
  end,
  negate = B.newDecoratorNot,
  condition = B.newCondition,
  action = B.newAction,
}
for name, make in pairs({sequence = B.newSequence, selector = B.newSelector}) do
  native[name] = function(children)
    local n = make()
    for _, c in ipairs(children) do n:addChild(c) end
    return n
  end
end
native.loop = function(children, maxLoops)
  local n = B.newLoopSequence(maxLoops)
  for _, c in ipairs(children) do n:addChild(c) end
  return n
end

---------------------------------------------------------------------------------------------------
-- The runs.
---------------------------------------------------------------------------------------------------

local nativeTree = B.newTree(describe(native))
assert(nativeTree:getNodeCount() == N, "20 nodes")

-- Each contender: a name, a maker of tasks for a list of agents, and a ticker.
local function plainContender(name, kind)
  local tree = kind.new(describe)
  local visit = kind.visit
  return {
    name = name,
    make = function(agents)
      local tasks = {}
      for i = 1, #agents do tasks[i] = kind.newTask(tree, agents[i]) end
      return tasks
    end,
    tick = function(tasks, ticks)
      for _ = 1, ticks do
        for i = 1, #tasks do visit(tasks[i]) end
      end
    end,
  }
end

local contenders = {
  {
    name = "cbehavior",
    make = function(agents)
      local tasks = {}
      for i = 1, #agents do
        local task = B.newTask()
        task:bind(agents[i])
        task:bindTree(nativeTree)
        tasks[i] = task
      end
      return tasks
    end,
    tick = function(tasks, ticks)
      for _ = 1, ticks do
        for i = 1, #tasks do tasks[i]:visit() end
      end
    end,
  },
  plainContender("plain Lua, same protocol", LuaTree),
  plainContender("plain Lua, visit only", MinimalTree),
}

local function newAgents()
  local agents = {}
  for i = 1, AGENTS do agents[i] = {acts = 0} end
  return agents
end

if arg[4] then
  local contender = contenders[tonumber(arg[4])]
  contender.tick(contender.make(newAgents()), TICKS)
  return
end

-- Same leaf calls, tick after tick.
do
  local agents, tasks = {}, {}
  for c, contender in ipairs(contenders) do
    agents[c] = newAgents()
    tasks[c] = contender.make(agents[c])
  end
  for _ = 1, 5 do
    for c, contender in ipairs(contenders) do contender.tick(tasks[c], 1) end
    for c = 2, #contenders do
      for i = 1, AGENTS do assert(agents[c][i].acts == agents[1][i].acts, contenders[c].name .. " makes the same calls") end
    end
  end
  assert(agents[1][1].acts == 20, "four actions a tick, got " .. agents[1][1].acts)
end

-- Garbage per tick in steady state.
local function garbagePerTick(contender)
  local tasks = contender.make(newAgents())
  contender.tick(tasks, 10)
  collectgarbage()
  collectgarbage("stop")
  local before = collectgarbage("count")
  contender.tick(tasks, 100)
  local after = collectgarbage("count")
  collectgarbage("restart")
  return (after - before) * 1024 / (100 * AGENTS)
end

-- Three full cycles: boxes with finalizers are freed one cycle after they are finalized.
local function settle()
  for _ = 1, 3 do collectgarbage() end
end

-- Script heap per task (the task's native records are not in it: see the report).
local function heapPerTask(contender)
  local agents = newAgents()
  settle()
  local before = collectgarbage("count")
  local tasks = contender.make(agents)
  settle()
  local after = collectgarbage("count")
  assert(#tasks == AGENTS)
  return (after - before) * 1024 / AGENTS
end

local function timeRun(contender)
  local tasks = contender.make(newAgents())
  contender.tick(tasks, 1)
  collectgarbage()
  local start = clock()
  contender.tick(tasks, TICKS)
  return (clock() - start) / (TICKS * AGENTS) * 1e9
end

-- Runs take turns, the order rotating from one repetition to the next; ratios are taken within a
-- repetition.
local times = {}
for c = 1, #contenders do times[c] = {} end
local indexes = {}
for c = 1, #contenders do indexes[c] = c end
for r = 1, repetitions do
  local line = {}
  for _, c in ipairs(bench.turns(indexes, r)) do
    times[c][r] = timeRun(contenders[c])
  end
  for c = 1, #contenders do
    line[#line + 1] = string.format("%s %.0f ns", contenders[c].name, times[c][r])
  end
  print(string.format("run %d: %s", r, table.concat(line, ", ")))
end

print(string.format("%d agents x %d ticks, 20-node tree, median of %d alternating runs", AGENTS, TICKS, repetitions))
for c, contender in ipairs(contenders) do
  print(string.format("  %-26s %6.0f ns/tick  ratio to cbehavior %5.2f  garbage %.2f bytes/tick  script heap %.0f bytes/task",
                      contender.name, bench.median(times[c]), bench.medianRatio(times[c], times[1]), garbagePerTick(contender), heapPerTask(contender)))
end
