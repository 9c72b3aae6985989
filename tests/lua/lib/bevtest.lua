-- Helpers for the behaviour tree script tests: a shared call log and leaves that write to it, and a probe
-- that ticks a node under a small harness and tells the status the node ended the tick with.
local B = require "cbehavior"

local bevtest = {}

bevtest.log = {}

-- Trees made here live as long as the test: a task does not keep its tree alive.
local trees = {}

function bevtest.clear()
  local log = bevtest.log
  for i = #log, 1, -1 do log[i] = nil end
end

function bevtest.note(entry)
  bevtest.log[#bevtest.log + 1] = entry
end

-- The log as one string, entries separated by spaces, and cleared.
function bevtest.take()
  local text = table.concat(bevtest.log, " ")
  bevtest.clear()
  return text
end

function bevtest.action(name)
  return B.newAction(function() bevtest.note(name) end)
end

-- A generic leaf that logs "name:status" on each visit and "name~status" on each reset, and answers
-- the visits with the given statuses in turn (the last one repeating).
function bevtest.generic(name, answers)
  local n = 0
  return B.newGeneric(function(_, status)
    bevtest.note(name .. ":" .. status)
    n = n + 1
    return answers[math.min(n, #answers)]
  end, nil, function(_, status)
    bevtest.note(name .. "~" .. status)
  end)
end

-- Builds Selector[Sequence[node, "S"], "F"] with a sleep time of 1 on the root, and returns a function
-- that runs one tick and gives the node's status after it: "success", "failure", "running" or "ready".
-- The harness's own entries never reach the log.
function bevtest.probe(node, agent)
  local outcome
  local root = B.newSelector()
  local sequence = B.newSequence()
  sequence:addChild(node)
  sequence:addChild(B.newAction(function() outcome = "success" end))
  root:addChild(sequence)
  root:addChild(B.newAction(function() outcome = "failure" end))
  local tree = B.newTree(root)
  trees[#trees + 1] = tree
  local task = B.newTask()
  task:bind(agent or {})
  task:bindTree(tree)
  task:setNodeSleepTime(root, 1)
  return function()
    outcome = nil
    task:visit()
    if outcome then return outcome end
    return task:getSleepTime() == 1 and "running" or "ready"
  end, task, tree
end

-- One task bound to a tree over `root`, with the agent table (a new one when nil).
function bevtest.run(root, agent)
  local tree = B.newTree(root)
  trees[#trees + 1] = tree
  local task = B.newTask()
  task:bind(agent or {})
  task:bindTree(tree)
  return task, tree
end

return bevtest
