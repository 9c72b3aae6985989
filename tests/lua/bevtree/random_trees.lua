-- Random trees with random callbacks, some of which try to free, rebind or reset what runs, destroy
-- trees or push events. Counts the callbacks in the global `calls`; some of them raise "random failure".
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
