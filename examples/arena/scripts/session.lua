-- Sessions: each connection's life is a state machine (cfsm) on one shared graph:
--
--   connecting --login--> authenticated --enter world--> in_world
--        \______________________\___________________________\--(closed, timeout)--> leaving
--
-- connecting and authenticated wait at most the login timeout, in_world at most the idle timeout
-- (every packet restarts it): the task's timeout. leaving saves the player, says goodbye to the world
-- and queues a delayed event that ends the session at the end of the next visit, so that nothing of
-- the session runs after its own callbacks have returned. Tasks are visited once a second.
local cfsm = require "cfsm"

local session = {}

session.EV_LOGIN, session.EV_ENTER, session.EV_CLOSED, session.EV_FINISH = 1, 2, 3, 4
local VISIT_MS = 1000

local hooks       -- set by session.init: login(s, info), enter(s), leave(s, reason), finish(s)
local graph
local sessions = {}   -- conn -> session table (the bound table of its task)
local finished = {}   -- sessions ended during this visit pass: unbound after it
local config

local function leave_with(reason)
  return function(s) s.task:changeState("leaving", reason) end
end

function session.init(settings, callbacks)
  config, hooks = settings, callbacks
  local connecting = cfsm.newState("connecting",
    function(s) s.task:setTimeout(config.login_timeout_ms) end, nil, nil, leave_with("login timeout"))
  connecting:addEvent(session.EV_LOGIN, function(s, info) s.task:changeState("authenticated", info) end)

  local authenticated = cfsm.newState("authenticated",
    function(s, info)
      s.task:setTimeout(config.login_timeout_ms)
      hooks.login(s, info)
    end, nil, nil, leave_with("enter timeout"))
  authenticated:addEvent(session.EV_ENTER, function(s) s.task:changeState("in_world") end)

  local in_world = cfsm.newState("in_world",
    function(s)
      s.task:setTimeout(config.idle_timeout_ms)
      hooks.enter(s)
    end, nil, nil, leave_with("idle"))

  local leaving = cfsm.newState("leaving",
    function(s, reason)
      s.task:setTimeout(nil)
      hooks.leave(s, reason)
      s.task:addDelayEvent(nil, session.EV_FINISH, {})
    end)
  leaving:addEvent(session.EV_FINISH, function(s)
    sessions[s.conn] = nil
    finished[#finished + 1] = s
    hooks.finish(s)
  end)
  leaving:addEvent(session.EV_CLOSED, function() end)  -- already on the way out

  graph = cfsm.newGraph("session", "connecting")
  for _, state in ipairs({connecting, authenticated, in_world, leaving}) do graph:addState(state) end
  graph:addEvent(session.EV_CLOSED, function(s) s.task:changeState("leaving", "closed") end)
end

local function no_tag() end

function session.open(conn, now_ms)
  local s = {conn = conn, last_visit = now_ms, next_visit = now_ms + VISIT_MS}
  s.task = cfsm.newTask(no_tag, no_tag)
  s.task:bind(s)
  s.task:bindGraph(graph)
  sessions[conn] = s
  s.task:changeState()
  return s
end

function session.get(conn) return sessions[conn] end

function session.state(s) return s.task:getCurrentStateName() end

function session.event(s, id, value)
  return s.task:handleEvent(nil, id, value)
end

-- Activity: the idle countdown starts again.
function session.touch(s)
  s.task:setTimeout(config.idle_timeout_ms)
end

-- Visits the sessions whose second has come.
function session.visit_due(now_ms, unixtime)
  for _, s in pairs(sessions) do
    if now_ms >= s.next_visit then
      s.task:visit(now_ms - s.last_visit, unixtime)
      s.last_visit, s.next_visit = now_ms, now_ms + VISIT_MS
    end
  end
  -- The task holds its table through the registry: unbinding breaks that cycle, outside the task's
  -- own callbacks.
  for i = #finished, 1, -1 do
    finished[i].task:unbind()
    finished[i] = nil
  end
end

-- Every session still open, for the shutdown.
function session.all()
  local list = {}
  for _, s in pairs(sessions) do list[#list + 1] = s end
  return list
end

return session
