-- The cbehavior module's arguments, dead objects, refused structures, and scripts that reach a task or
-- tree again from inside its own callbacks.
local T = require "testing"
local B = require "cbehavior"
local bt = require "bevtest"

local function fullGc()
  collectgarbage()
  collectgarbage()
end

-- Constructors without their required arguments return nothing.
for _, name in ipairs({"newTree", "newDecoratorWhile", "newDecoratorIf", "newDecoratorRunning", "newDecoratorNot",
                       "newDecoratorEvent", "newCondition", "newGeneric"}) do
  T.eq(select("#", B[name]()), 0, name .. " without arguments")
end
T.eq(select("#", B.newTree({})), 0, "newTree on a non-node")
T.eq(select("#", B.newDecoratorWhile({}, print)), 0, "decorator on a non-node")
T.eq(select("#", B.newDecoratorNot(B.newTask())), 0, "decorator on a task")
T.truthy(T.raises(B.newDecoratorEvent, nil, "x"):find("number expected"), "event id must be an integer")
T.truthy(T.raises(B.newDecoratorEvent, nil, 1.5):find("number has no integer representation"), "event id 1.5")
T.truthy(T.raises(B.newGeneric, 1):find("lua stack"), "generic without a visit function")

-- Names.
local node = B.newSequence()
T.eq(node:getName(), "Sequence", "default name")
node:setName("patrol\0x")
T.eq(node:getName(), "patrol\0x", "any bytes")
node:setName(12)
T.eq(node:getName(), "12", "a number")
node:setName({})
T.eq(node:getName(), "12", "a table changes nothing")
for _, case in ipairs({
  {B.newSelector(), "Selector"}, {B.newRandomSelector(), "RandomSelector"}, {B.newParallel(), "Parallel"},
  {B.newLoopSequence(), "LoopSequence"}, {B.newDecoratorWhile(B.newAction(), nil), "DecoratorWhile"},
  {B.newDecoratorIf(B.newAction(), nil), "DecoratorIf"}, {B.newDecoratorNot(B.newAction()), "DecoratorNot"},
  {B.newDecoratorRunning(B.newAction()), "DecoratorRunning"}, {B.newDecoratorEvent(nil, -3), "DecoratorEvent:-3"},
  {B.newCondition(print), "Condition"}, {B.newAction(), "Action"}, {B.newGeneric(print), "Generic"},
}) do
  T.eq(case[1]:getName(), case[2], "name of " .. case[2])
end

-- addChild: false for non-composites and non-nodes; refused structures raise before changing anything.
local parent = B.newSequence()
local child = B.newAction()
T.eq(B.newDecoratorNot(B.newAction()):addChild(B.newAction()), false, "decorator takes no child")
T.eq(B.newAction():addChild(B.newAction()), false, "action takes no child")
T.eq(parent:addChild({}), false, "non-node child")
T.eq(parent:addChild(child), true, "added")
T.truthy(T.raises(B.newSequence().addChild, B.newSequence(), child):find("lua stack"), "second parent")
T.truthy(T.raises(parent.addChild, parent, parent):find("lua stack"), "a node under itself")
local inner = B.newSelector()
parent:addChild(inner)
T.truthy(T.raises(inner.addChild, inner, parent):find("lua stack"), "a cycle")
T.truthy(T.raises(B.newDecoratorNot, child):find("lua stack"), "decorator over a child with a parent")
T.truthy(T.raises(B.newTree, child):find("lua stack"), "a tree rooted at a node with a parent")
local tree = B.newTree(parent)
T.eq(tree:getNodeCount(), 3, "node count")
T.truthy(T.raises(B.newTree, parent):find("lua stack"), "a root used twice")
T.truthy(T.raises(parent.addChild, parent, B.newAction()):find("lua stack"), "adding to a frozen tree")
T.truthy(T.raises(B.newSequence().addChild, B.newSequence(), parent):find("lua stack"), "adding a root")

-- Nesting is bounded, for chains of decorators and of composites.
do
  local chain = B.newAction()
  local depth = 1
  while depth < 2000 do
    local ok, wrapped = pcall(B.newDecoratorNot, chain)
    if not ok then break end
    chain, depth = wrapped, depth + 1
  end
  T.truthy(depth >= 900 and depth < 2000, "deep decorator chain refused at " .. depth)
  local top = B.newSequence()
  local bottom = top
  local levels = 1
  while levels < 2000 do
    local next = B.newSequence()
    if not pcall(bottom.addChild, bottom, next) then break end
    bottom, levels = next, levels + 1
  end
  T.truthy(levels >= 900 and levels < 2000, "deep composite nesting refused at " .. levels)
  local task = bt.run(top)
  task:visit()
  local deepTree = B.newTree(chain)
  local deepTask = B.newTask()
  deepTask:bind({})
  deepTask:bindTree(deepTree)
  deepTask:visit()
end

-- Tasks without a tree, without records or with a dead tree do nothing.
do
  local task = B.newTask()
  task:visit()
  task:reset()
  T.eq(task:getSleepTime(), 0, "no tree: no sleep time")
  T.eq(task:bindTree({}), false, "bindTree on a non-tree")
  T.truthy(T.raises(task.bind, task, 5):find("lua stack"), "binding a non-table")
  task:bind({})
  T.truthy(T.raises(task.bind, task, {}):find("lua stack"), "binding twice")
  local visits = 0
  local leaf = B.newGeneric(function() visits = visits + 1 return 2 end)
  local t = B.newTree(leaf)
  T.eq(task:bindTree(t), true, "bound")
  task:unbind()
  task:visit()
  T.eq(visits, 0, "no records after unbind")
  T.eq(task:getSleepTime(), 0, "no records: no sleep time")
  task:bind({})
  task:bindTree(t)
  task:visit()
  T.eq(visits, 1, "unbind, bind and bindTree give a working task")
  -- The tree dies: its nodes and the task see it.
  t = nil
  fullGc()
  task:visit()
  T.eq(visits, 1, "task of a collected tree does nothing")
  T.eq(task:pushEvent(1), false, "no event without a tree")
  T.eq(leaf:getName(), "", "node of a collected tree is dead")
  T.eq(leaf:addChild(B.newAction()), false, "addChild on a dead node")
  T.eq(B.newSequence():addChild(leaf), false, "a dead child")
  T.eq(select("#", B.newTree(leaf)), 0, "newTree on a dead node")
  -- Dead boxes of each kind answer their dead results.
  local deadTree = B.newTree(B.newAction())
  deadTree:__gc()
  T.eq(deadTree:getNodeCount(), 0, "dead tree count")
  T.eq(B.newTask():bindTree(deadTree), false, "bindTree with a dead tree")
  local deadTask = B.newTask()
  deadTask:__gc()
  deadTask:__gc()
  T.eq(deadTask:pushEvent(1), false, "dead task pushEvent")
  T.eq(deadTask:getSleepTime(), 0, "dead task sleep time")
  T.eq(deadTask:bindTree(deadTree), false, "dead task bindTree")
  deadTask:visit()
  deadTask:bind({})
  deadTask:unbind()
end

-- setNodeSleepTime acts only on nodes of the task's own tree.
do
  local mine = bt.generic("m", {2})
  local other = bt.generic("o", {2})
  local task = bt.run(mine)
  local otherTask = bt.run(other)
  task:setNodeSleepTime(other, 50)
  task:visit()
  otherTask:visit()
  T.eq(otherTask:getSleepTime(), 0, "a node of another tree is not touched")
  T.eq(task:getSleepTime(), 0, "nor written into this task")
  task:setNodeSleepTime(mine, 70)
  T.eq(task:getSleepTime(), 70, "own node")
  bt.clear()
end

-- pushEvent: the id must be an integer; from a coroutine the caller's value arrives.
do
  local got
  local task = bt.run(B.newDecoratorEvent(nil, 2, function(agent, value) got = value end))
  T.truthy(T.raises(task.pushEvent, task, "two"):find("number expected"), "event id")
  local co = coroutine.wrap(function(value)
    local delivered = task:pushEvent(2, value)
    coroutine.yield(delivered)
  end)
  T.eq(co({"from the coroutine"}), true, "delivered from a coroutine")
  T.eq(got[1], "from the coroutine", "the coroutine's value")
end

-- Rebinding does not grow the registry.
do
  local leaf = B.newGeneric(function() return 2 end, function() return {} end, function() end)
  local task, tree = bt.run(leaf)
  local function registrySize()
    local n = 0
    for _ in pairs(debug.getregistry()) do n = n + 1 end
    return n
  end
  task:bindTree(tree)
  local before = registrySize()
  for _ = 1, 200 do
    task:bindTree(tree)
    task:visit()
    task:unbind()
    task:bind({})
  end
  T.truthy(registrySize() <= before + 2, "registry size " .. registrySize() .. " against " .. before)
end

-- Callbacks that reach their own task or tree: freeing or rebinding what runs is refused with a
-- script error; everything else works.
do
  local errors = {}
  local task, tree
  local function try(what, fn, ...)
    local ok, message = pcall(fn, ...)
    errors[what] = not ok and message or "allowed"
  end
  local leaf = B.newGeneric(function()
    try("task gc", task.__gc, task)
    try("unbind", task.unbind, task)
    try("bind", task.bind, task, {})
    try("bindTree", task.bindTree, task, tree)
    try("tree gc", tree.__gc, tree)
    try("reset", task.reset, task)
    try("sleep", task.getSleepTime, task)
    return 2
  end)
  task, tree = bt.run(leaf)
  task:visit()
  for _, what in ipairs({"task gc", "unbind", "bind", "bindTree", "tree gc"}) do
    T.truthy(errors[what] ~= "allowed" and errors[what]:find("while it runs"), what .. " refused: " .. tostring(errors[what]))
  end
  T.eq(errors.reset, "allowed", "reset from a callback")
  T.eq(errors.sleep, "allowed", "sleep time from a callback")
  task:visit()
  -- Outside the callbacks the same calls work.
  task:unbind()
  task:bind({})
  T.eq(task:bindTree(tree), true, "rebinding after the tick")
  tree:__gc()
  task:visit()
  task:__gc()
end

-- A tree collected while one of its tasks runs a callback lives until the tick ends.
do
  local visits = 0
  local task
  local leaf = B.newGeneric(function()
    visits = visits + 1
    fullGc()
    return 2
  end, nil, function() visits = visits + 100 end)
  local sequence = B.newSequence()
  sequence:addChild(leaf)
  sequence:addChild(B.newAction())
  task = B.newTask()
  task:bind({})
  task:bindTree(B.newTree(sequence))  -- nothing keeps the tree's box
  task:visit()
  T.eq(visits, 1, "first tick")
  task:visit()
  T.eq(visits, 1, "the tree died after the first tick")
  T.eq(leaf:getName(), "", "its nodes are gone")
end

-- A task's own tick run again from inside one of its callbacks, and a new task bound to the running tree.
do
  local depth = 0
  local task, tree
  local leaf = B.newGeneric(function(agent, status)
    depth = depth + 1
    if depth < 3 then task:visit() end
    if depth == 1 then
      local other = B.newTask()
      other:bind({})
      other:bindTree(tree)
      other:visit()
      other:__gc()
    end
    return 3
  end)
  task, tree = bt.run(leaf)
  task:visit()
  T.truthy(depth >= 3, "nested ticks ran")
  task:visit()
end

-- Node boxes: a node that never joined a tree is freed with its box; children of a collected parent too.
do
  local orphan = B.newSequence()
  orphan:addChild(B.newAction(function() end))
  orphan = nil
  fullGc()
end
