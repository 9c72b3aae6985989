-- The cbehavior module against a minimal behaviour tree written in plain Lua (closures, one state table
-- per agent, the same visit/step/reset protocol), both ticking the same 20-node tree for many agents.
--
--     luahost bench/behavior/behavior_bench.lua [repetitions] [agents] [ticks]
--
-- The tree has 12 composites and decorators and 8 condition and action leaves calling trivial Lua
-- functions; every leaf runs once a tick, and the root stays running, so each tick also steps and
-- resets. Both versions are checked to make the same leaf calls before anything is timed; then they
-- take turns. Printed: the median time per tick of each, the median ratio, and the garbage each makes
-- per tick in steady state, and the script heap a task takes.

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
-- The plain Lua tree: each node a table of closures over its id; a task's state is three arrays.
---------------------------------------------------------------------------------------------------

local READY, RUNNING, SUCCESS, FAILURE = 1, 2, 3, 4
local LuaTree = {}

local function luaNodes()
  local count = 0
  local nodes = {}

  local function node(children, visit, onReset)
    count = count + 1
    local id = count
    local self = {id = id, children = children or {}}
    local kids = self.children
    function self.reset(s)
      if s.status[id] == READY then return false end
      if onReset then onReset(s, id) end
      s.status[id] = READY
      for i = 1, #kids do kids[i].reset(s) end
      return true
    end
    function self.step(s)
      if s.status[id] == RUNNING then
        for i = 1, #kids do kids[i].step(s) end
        return false
      end
      self.reset(s)
      return true
    end
    self.visit = visit(self, id, kids)
    nodes[#nodes + 1] = self
    return self
  end

  local function resetIndex(s, id) s.index[id] = 0 end
  local function resetLoop(s, id) s.index[id] = 0 s.loop[id] = 0 end

  function nodes.sequence(children)
    return node(children, function(_, id, kids)
      return function(s, agent)
        local status, index = s.status, s.index
        while index[id] < #kids do
          local r = kids[index[id] + 1].visit(s, agent)
          if r ~= SUCCESS then status[id] = r return r end
          index[id] = index[id] + 1
        end
        status[id] = SUCCESS
        return SUCCESS
      end
    end, resetIndex)
  end

  function nodes.selector(children)
    return node(children, function(_, id, kids)
      return function(s, agent)
        local status, index = s.status, s.index
        while index[id] < #kids do
          local r = kids[index[id] + 1].visit(s, agent)
          if r ~= FAILURE then status[id] = r return r end
          index[id] = index[id] + 1
        end
        status[id] = FAILURE
        return FAILURE
      end
    end, resetIndex)
  end

  function nodes.loop(children, maxLoops)
    return node(children, function(_, id, kids)
      return function(s, agent)
        local status, index, loop = s.status, s.index, s.loop
        while index[id] < #kids do
          local r = kids[index[id] + 1].visit(s, agent)
          if r ~= SUCCESS then status[id] = r return r end
          index[id] = index[id] + 1
        end
        index[id] = 0
        loop[id] = loop[id] + 1
        if maxLoops ~= 0 and loop[id] >= maxLoops then status[id] = SUCCESS return SUCCESS end
        status[id] = RUNNING
        for i = 1, #kids do kids[i].reset(s) end
        return RUNNING
      end
    end, resetLoop)
  end

  function nodes.parallel(children)
    return node(children, function(_, id, kids)
      return function(s, agent)
        local status = s.status
        local allDone = true
        for i = 1, #kids do
          local kid = kids[i]
          if kid.condition then kid.reset(s) end
          if status[kid.id] ~= SUCCESS then
            local r = kid.visit(s, agent)
            if r == FAILURE then status[id] = FAILURE return FAILURE end
            if r == RUNNING then allDone = false end
          end
        end
        local r = allDone and SUCCESS or RUNNING
        status[id] = r
        return r
      end
    end)
  end

  function nodes.negate(child)
    return node({child}, function(_, id, kids)
      local kid = kids[1]
      return function(s, agent)
        local r = kid.visit(s, agent)
        if r == SUCCESS then r = FAILURE elseif r == FAILURE then r = SUCCESS end
        s.status[id] = r
        return r
      end
    end)
  end

  function nodes.condition(fn)
    local n = node(nil, function(_, id)
      return function(s, agent)
        local r = fn(agent) and SUCCESS or FAILURE
        s.status[id] = r
        return r
      end
    end)
    n.condition = true
    return n
  end

  function nodes.action(fn)
    return node(nil, function(_, id)
      return function(s, agent)
        fn(agent)
        s.status[id] = SUCCESS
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
  return {root = root, count = nodes.count()}
end

function LuaTree.newTask(tree, agent)
  local s = {status = {}, index = {}, loop = {}, agent = agent, root = tree.root}
  for i = 1, tree.count do s.status[i], s.index[i], s.loop[i] = READY, 0, 0 end
  return s
end

function LuaTree.visit(s)
  s.root.visit(s, s.agent)
  s.root.step(s)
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
local luaTree = LuaTree.new(describe)
assert(nativeTree:getNodeCount() == 20 and luaTree.count == 20, "20 nodes")

local function makeNative(agents)
  local tasks = {}
  for i = 1, #agents do
    local task = B.newTask()
    task:bind(agents[i])
    task:bindTree(nativeTree)
    tasks[i] = task
  end
  return tasks
end

local function makeLua(agents)
  local tasks = {}
  for i = 1, #agents do tasks[i] = LuaTree.newTask(luaTree, agents[i]) end
  return tasks
end

local function newAgents()
  local agents = {}
  for i = 1, AGENTS do agents[i] = {acts = 0} end
  return agents
end

local function tickNative(tasks, ticks)
  for _ = 1, ticks do
    for i = 1, #tasks do tasks[i]:visit() end
  end
end

local function tickLua(tasks, ticks)
  local visit = LuaTree.visit
  for _ = 1, ticks do
    for i = 1, #tasks do visit(tasks[i]) end
  end
end

-- Same leaf calls, tick after tick.
do
  local a, b = newAgents(), newAgents()
  local nt, lt = makeNative(a), makeLua(b)
  for _ = 1, 5 do
    tickNative(nt, 1)
    tickLua(lt, 1)
    for i = 1, AGENTS do assert(a[i].acts == b[i].acts, "both trees make the same calls") end
  end
  assert(a[1].acts == 20, "four actions a tick, got " .. a[1].acts)
end

-- Garbage per tick in steady state, and script heap per task.
local function garbagePerTick(make, tick)
  local tasks = make(newAgents())
  tick(tasks, 10)
  collectgarbage()
  collectgarbage("stop")
  local before = collectgarbage("count")
  tick(tasks, 100)
  local after = collectgarbage("count")
  collectgarbage("restart")
  return (after - before) * 1024 / (100 * AGENTS)
end

-- Three full cycles: boxes with finalizers are freed one cycle after they are finalized.
local function settle()
  for _ = 1, 3 do collectgarbage() end
end

local function heapPerTask(make)
  local agents = newAgents()
  settle()
  local before = collectgarbage("count")
  local tasks = make(agents)
  settle()
  local after = collectgarbage("count")
  assert(#tasks == AGENTS)
  return (after - before) * 1024 / AGENTS
end

local function timeRun(make, tick)
  local tasks = make(newAgents())
  tick(tasks, 1)
  collectgarbage()
  local start = clock()
  tick(tasks, TICKS)
  return (clock() - start) / (TICKS * AGENTS) * 1e9
end

local function median(list)
  local sorted = {table.unpack(list)}
  table.sort(sorted)
  return sorted[(#sorted + 1) // 2]
end

local nativeTimes, luaTimes, ratios = {}, {}, {}
for r = 1, repetitions do
  local n, l
  if r % 2 == 1 then
    n = timeRun(makeNative, tickNative)
    l = timeRun(makeLua, tickLua)
  else
    l = timeRun(makeLua, tickLua)
    n = timeRun(makeNative, tickNative)
  end
  nativeTimes[r], luaTimes[r], ratios[r] = n, l, l / n
  io.write(string.format("run %d: cbehavior %.0f ns/tick, plain Lua %.0f ns/tick, ratio %.2f\n", r, n, l, l / n))
end

print(string.format("%d agents x %d ticks, 20-node tree, median of %d alternating runs", AGENTS, TICKS, repetitions))
print(string.format("  cbehavior   %7.0f ns/tick   garbage %.2f bytes/tick   script heap %.0f bytes/task",
                    median(nativeTimes), garbagePerTick(makeNative, tickNative), heapPerTask(makeNative)))
print(string.format("  plain Lua   %7.0f ns/tick   garbage %.2f bytes/tick   script heap %.0f bytes/task",
                    median(luaTimes), garbagePerTick(makeLua, tickLua), heapPerTask(makeLua)))
print(string.format("  median ratio plain Lua / cbehavior: %.2f", median(ratios)))
