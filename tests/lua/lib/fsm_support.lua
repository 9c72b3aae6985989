-- Shared fixture of the state machine script tests: a call log, states whose functions record
-- themselves (and run per-test hooks), and tasks bound to an agent table.
local T = require "testing"
local cfsm = require "cfsm"

local support = {cfsm = cfsm}

local log = {}

-- Appends one line made of the arguments, separated by spaces.
function support.record(...)
  local parts = table.pack(...)
  for i = 1, parts.n do parts[i] = tostring(parts[i]) end
  log[#log + 1] = table.concat(parts, " ", 1, parts.n)
end

-- The lines recorded since the last call.
function support.take()
  local lines = log
  log = {}
  return lines
end

function support.expect(expected, what)
  T.same(support.take(), expected, what)
end

-- hooks[name][kind] (kind: enter, exit, update, timeout) runs after the state's function recorded
-- itself; set per test, cleared with support.clearHooks.
support.hooks = {}
function support.clearHooks() support.hooks = {} end

local function hook(name, kind, ...)
  local h = support.hooks[name]
  if h and h[kind] then h[kind](...) end
end

-- A state whose enter, exit and timeout functions record "enter <name> <param>", "exit <name>" and
-- "timeout <name>"; with options.update, an update function recording "update <name> <dt> <unixtime>".
-- options.tags are added in order.
function support.state(name, options)
  options = options or {}
  local update
  if options.update then
    update = function(agent, dt, unixtime)
      support.record("update", name, dt, unixtime)
      hook(name, "update", agent, dt, unixtime)
    end
  end
  local s = cfsm.newState(name,
    function(agent, param) support.record("enter", name, param) hook(name, "enter", agent, param) end,
    function(agent) support.record("exit", name) hook(name, "exit", agent) end,
    update,
    function(agent) support.record("timeout", name) hook(name, "timeout", agent) end)
  for _, tag in ipairs(options.tags or {}) do s:addTag(tag) end
  return s
end

-- A graph with the given states, the first being the default.
function support.graph(name, states)
  local g = cfsm.newGraph(name, states[1]:getName())
  for _, s in ipairs(states) do g:addState(s) end
  return g
end

-- A task bound to `agent` (a new table when absent) and `graph`, whose tag functions record
-- "add <tag>" and "remove <tag>" and check that they get the agent.
function support.task(graph, agent)
  agent = agent or {}
  local task = cfsm.newTask(
    function(a, tag) T.eq(a, agent, "agent of the tag-add function") support.record("add", tag) end,
    function(a, tag) T.eq(a, agent, "agent of the tag-remove function") support.record("remove", tag) end)
  task:bind(agent)
  task:bindGraph(graph)
  return task, agent
end

-- Calls a method and returns how many values it gave and the first.
function support.results(f, ...)
  local r = table.pack(f(...))
  return r.n, r[1]
end

return support
