-- The memory limit of the state, read and changed while the script runs (luahost --max-memory=64).
local luahost = require "luahost"

local function check(cond, what) if not cond then error(what, 2) end end

local live, limit = luahost.memory()
check(limit == 64 << 20, "the limit of --max-memory: " .. tostring(limit))
check(live > 0 and live < limit, "live bytes counted: " .. tostring(live))

-- Lowered below a request: the request fails, the state goes on, and lifting the limit lets it pass.
luahost.set_memory_limit(live + (1 << 20))
local ok, message = pcall(string.rep, "x", 4 << 20)
check(not ok and message:find("not enough memory", 1, true), "request above a lowered limit fails")
luahost.set_memory_limit(nil)
check(select(2, luahost.memory()) == nil, "no limit after set_memory_limit(nil)")
local big = string.rep("x", 4 << 20)
check(#big == 4 << 20, "the same request passes without a limit")

-- The count follows what the state holds: a large string raises it, collecting it lowers it again.
collectgarbage()
collectgarbage("stop")
local before = luahost.memory()
local held = string.rep("y", 8 << 20)
check(luahost.memory() >= before + (8 << 20), "live grows with a held string")
collectgarbage("restart")
held, big = nil, nil
collectgarbage()
check(luahost.memory() < before, "live falls when the strings are collected")

-- A limit below what the state holds refuses growth but lets it free and shrink.
local grow = function() return {1, 2, 3} end
local set = luahost.set_memory_limit
set(1)
local grew = pcall(grow)
set(64 << 20)
check(not grew, "growth refused above the limit")
check(#table.concat({"a", "b"}) == 2, "usable again")
print("runtime limit ok")
