-- One request too large for the state, run by exhaustion.lua in a child luahost under a bounded address
-- space or a memory limit:
--
--     luahost [--alloc=...] [--max-memory=MB] request.lua <request>
--
-- The request must fail as a script error "not enough memory"; the state must then still run code
-- that allocates. Prints "request failed: <message>" and "state usable" on success, raises otherwise.
require "table_expand"
local stdstring = require "stdstring"
local WorldPacket = require "WorldPacket"

local requests = {
  ["string.rep"] = function() return string.rep("x", 0x7ffffff0) end,
  ["table.new"] = function() return table.new(2^31 - 1, 0) end,
  ["growing table"] = function()
    local t = {}
    for i = 1, math.maxinteger do t[i] = i end
  end,
  ["growing string buffer"] = function()
    local buffer = stdstring.new()
    local chunk = string.rep("x", 1 << 20)
    while true do buffer:append(chunk) end
  end,
  ["large packet"] = function()
    local packet = WorldPacket.new(1, 0)
    local chunk = stdstring.new()
    chunk:assign(string.rep("x", 0x500000))
    while true do packet:pack("S", chunk) end
  end,
}

local name = assert(..., "request name expected")
local request = assert(requests[name], "unknown request " .. name)
local ok, message = pcall(request)
collectgarbage()
assert(not ok, name .. " did not fail")
print("request failed: " .. tostring(message))
assert(tostring(message):find("not enough memory", 1, true), "not a memory error: " .. tostring(message))

-- The state goes on: tables, strings, closures and buffers still come.
local t = {}
for i = 1, 10000 do t[i] = tostring(i) .. "x" end
local buffer = stdstring.new()
buffer:append(table.concat(t, ","))
assert(#buffer:c_str() > 10000)
print("state usable")
