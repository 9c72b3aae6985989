-- Lifetimes of state machine objects: states shared by graphs and tasks, graphs collected before their
-- tasks, and the operations a task refuses from inside its own callbacks.
local T = require "testing"
local S = require "fsm_support"
local cfsm = S.cfsm

local function fullCollect()
  collectgarbage()
  collectgarbage()
end

-- Functions watched through a weak table: they vanish once nothing (the registry included) holds them.
local watched = setmetatable({}, {__mode = "k"})
local function watch(f)
  watched[f] = true
  return f
end
local function watchedCount()
  local n = 0
  for _ in pairs(watched) do n = n + 1 end
  return n
end

-- A state in two graphs whose box is collected lives until both graphs are gone, and is then
-- destroyed once: its functions are released, and the registry still hands out distinct references.
local g1, g2
do
  local shared = cfsm.newState("shared", watch(function() S.record("enter shared") end),
                               watch(function() end), watch(function() end), watch(function() end))
  shared:addEvent(1, watch(function() end))
  shared:addTimeline(5, watch(function() end))
  g1 = cfsm.newGraph("g1", "shared")
  g2 = cfsm.newGraph("g2", "shared")
  g1:addState(shared)
  g2:addState(shared)
end
fullCollect()
T.eq(watchedCount(), 6, "the state outlives its box")
local task = S.task(g2)
task:changeState()
S.expect({"enter shared"}, "the shared state still works")
task:reset()
g1 = nil
fullCollect()
T.eq(watchedCount(), 6, "one graph still holds the state")
g2 = nil
fullCollect()
T.eq(watchedCount(), 0, "the state's functions are released with it")
local a = cfsm.newState("a", function() S.record("enter a") end)
local b = cfsm.newState("b", function() S.record("enter b") end)
local g = S.graph("ab", {a, b})
task:bindGraph(g)
task:changeState("a")
task:changeState("b")
S.expect({"enter a", "enter b"}, "fresh references are distinct after the releases")

-- A second state under a taken name leaves the first in place and takes no reference of it.
do
  local impostor = cfsm.newState("a", watch(function() S.record("impostor") end))
  g:addState(impostor)
  g:addState(impostor)
  g:addState("not a state")
end
fullCollect()
T.eq(watchedCount(), 0, "the refused state was not kept")
task:changeState("a")
S.expect({"enter a"}, "the first state under a name stays")

-- A state box that outlives its graph keeps working.
local kept = cfsm.newState("kept")
do
  local graph = cfsm.newGraph("short", "kept")
  graph:addState(kept)
end
fullCollect()
T.eq(kept:getName(), "kept", "state after its graph was collected")

-- A graph collected while a task is bound to it and in one of its states: the task keeps its current
-- state, handles that state's events, but has no graph any more.
do
  local graph = S.graph("gone", {S.state("here"), S.state("there")})
  graph:addEvent(2, function() S.record("graph event") end)
  task = S.task(graph)
  task:changeState()
end
local current = task
S.take()
fullCollect()
T.eq(current:getCurrentStateName(), "here", "the current state outlives the graph")
T.eq(current:canHandleEvent(2), 0, "no graph handlers any more")
T.eq(current:handleEvent(nil, 2), false, "no graph event")
T.truthy(T.raises(current.changeState, current, "there"):find("lua stack"), "no change without a graph")
current:setTimeout(1)
T.eq(current:visit(5), nil, "visits go on")
S.expect({"timeout here"}, "the state's functions still run")
current:reset()
S.expect({"exit here"}, "reset leaves the state")

-- A graph handler that lets its graph be collected: the task finishes the event and goes on.
do
  local graph = S.graph("self-destroying", {S.state("x")})
  task = S.task(graph)
  graph:addEvent(3, function()
    getmetatable(graph).__gc(graph)
    S.record("graph destroyed")
  end)
end
task:changeState()
S.take()
T.eq(task:handleEvent(nil, 3), true, "the handler ran")
S.expect({"graph destroyed"}, "graph destroyed inside its handler")
T.eq(task:canHandleEvent(3), 0, "the task learnt its graph is gone")

-- From inside its own callbacks a task refuses __gc, unbind, reset and bindGraph with a script error,
-- and keeps working; other methods are allowed.
local inside = cfsm.newState("inside", function(agent)
  for _, call in ipairs({
    function() getmetatable(task).__gc(task) end,
    function() task:unbind() end,
    function() task:reset() end,
    function() task:bindGraph(nil) end,
  }) do
    local ok, message = pcall(call)
    S.record(ok, message:match("cannot [%w ]+"))
  end
  S.record("state", task:getCurrentStateName(), task:isChanging())
end)
task = S.task(S.graph("guards", {inside}))
task:changeState()
S.expect({
  "false cannot be destroyed inside its own callback",
  "false cannot unbind inside its own callback",
  "false cannot reset inside its own callback",
  "false cannot change its graph inside its own callback",
  "state inside true",
}, "refused inside a callback")
task:reset()
task:unbind()
T.eq(select("#", task:getCurrentStateName()), 0, "allowed again outside the callbacks")

-- newTask and newGraph need two arguments, newState one; the tag functions must be functions.
T.eq(select("#", cfsm.newTask(function() end)), 0, "newTask with one argument")
T.eq(select("#", cfsm.newGraph("g")), 0, "newGraph with one argument")
T.eq(select("#", cfsm.newState()), 0, "newState without arguments")
T.truthy(T.raises(cfsm.newTask, function() end, 1):find("lua stack"), "a tag-remove value that is no function")
T.truthy(T.raises(cfsm.newTask, 1, function() end):find("lua stack"), "a tag-add value that is no function")
T.truthy(T.raises(cfsm.newState, {}):find("string expected"), "a state name that is not a string")
T.eq(cfsm.newState(12):getName(), "12", "a number name in its string form")
T.eq(cfsm.newGraph(1, 2):getName(), "1", "graph name from a number")

-- Argument checks of the state and graph methods, and dead boxes.
T.truthy(T.raises(kept.addTag, kept, "x"):find("number expected"), "tag must be an integer")
T.truthy(T.raises(kept.addTimeline, kept, 1.5, print):find("number has no integer"), "time must be an integer")
getmetatable(kept).__gc(kept)
T.eq(select("#", kept:getName()), 0, "dead state")
kept:addTag(1)
kept:addEvent(1, print)
getmetatable(kept).__gc(kept)
T.eq(select("#", kept.getName(task)), 0, "a task is not a state")
