-- Regression: a finalizer's error comes out of whichever allocation ran the collector, and in a
-- constructor that may be the allocation of the new object's box. Every constructor makes its box
-- first, so such an error loses nothing: after thousands of constructions under raising finalizers the
-- tracker reports no leak when the host exits.
local T = require "testing"
local cbehavior = require "cbehavior"
local cfsm = require "cfsm"
local stdstring = require "stdstring"
local WorldPacket = require "WorldPacket"
local zsetIntInt = require "skiplist_int_int"
local zsetIntStr = require "skiplist_int_str"

local function nothing() end
local constructors = {
  ["cbehavior.newTask"] = function() return cbehavior.newTask() end,
  ["cbehavior.newSequence"] = function() return cbehavior.newSequence() end,
  ["cbehavior.newAction"] = function() return cbehavior.newAction(nothing) end,
  ["cbehavior.newTree"] = function() return cbehavior.newTree(cbehavior.newSequence()) end,
  ["cfsm.newState"] = function() return cfsm.newState("s", nothing, nothing, nothing, nothing) end,
  ["cfsm.newTask"] = function() return cfsm.newTask(nothing, nothing) end,
  ["cfsm.newGraph"] = function() return cfsm.newGraph("g", "s") end,
  ["stdstring.new"] = function() return stdstring.new() end,
  ["WorldPacket.new"] = function() return WorldPacket.new(1, 16) end,
  ["skiplist_int_int.new"] = function() return zsetIntInt.new() end,
  ["skiplist_int_str.new"] = function() return zsetIntStr.new() end,
}

-- The finalizers raise only while a constructor runs, so that their errors come out of it.
local armed = false
local raising = {__gc = function() if armed then error("finalizer fails") end end}
-- A collector that runs all the time, so that constructors often meet it.
collectgarbage("setpause", 0)
collectgarbage("setstepmul", 1000)
for name, construct in pairs(constructors) do
  local failures = 0
  for _ = 1, 3000 do
    setmetatable({}, raising)
    armed = true
    local ok = pcall(construct)
    armed = false
    if not ok then failures = failures + 1 end
  end
  T.truthy(failures > 0, name .. ": some constructions met a raising finalizer")
  collectgarbage()
end
collectgarbage("setpause", 200)
collectgarbage("setstepmul", 200)
print("raising_finalizers: ok")
