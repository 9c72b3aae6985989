-- Regression: the release functions of a state machine task's queued events do not run while the host
-- closes the state. Run there, a release function that makes a box (here an action node) would leave
-- it to be swept without its finalizer, a leak the tracker reports when the host exits.
local T = require "testing"
local S = require "fsm_support"
local cbehavior = require "cbehavior"

local graph = S.cfsm.newGraph("close", "idle")
graph:addState(S.cfsm.newState("idle", function() end, function() end, function() end, function() end))
local released = 0
-- Held by the chunk's upvalue, so only the state's closing finalizes it.
task = S.task(graph)
task:addDelayEvent(nil, 1, {}, function() released = released + 1 keep = cbehavior.newAction(function() end) end, {})
task:addDelayEvent(nil, 2, {}, function() released = released + 1 keep = cbehavior.newAction(function() end) end, {})

-- Outside the close, clearing the queue still runs them.
local other = S.task(graph)
other:addDelayEvent(nil, 1, {}, function() released = released + 1 end, {})
other:unbind()
other = nil
collectgarbage()
collectgarbage()
T.eq(released, 1, "a release function runs when its task goes before the close")
print("close_time_callbacks: ok")
