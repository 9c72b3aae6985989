-- Tables through the packet code t: round trips of nested tables, and the refusals (too deep, cycles,
-- values that are no data).
local T = require "testing"
local WorldPacket = require "WorldPacket"

local function roundTrip(value)
  local p = WorldPacket.new(1)
  p:pack("t", value)
  local back = p:unpack("t")
  T.eq(p:rpos(), p:size(), "t read through")
  return back
end

local function nested(depth)
  local top = {}
  local t = top
  for _ = 2, depth do
    t.down = {}
    t = t.down
  end
  return top
end

local tables = {
  {},
  {1, 2, 3},
  {"a", "b\0c", ""},
  {1, nil, 3},
  {[0] = "zero", [-5] = "negative", [2 ^ 53] = "float key"},
  {x = 1, y = 2.5, z = -0.0, flag = true, off = false},
  {math.maxinteger, math.mininteger, 1.0, -1.5, 1e308},
  {nested = {deeper = {deepest = {1, {2, {3}}}}}, list = {{a = 1}, {b = 2}}},
  {[true] = "yes", [false] = "no", [1.5] = "float"},
  {[{1, 2}] = "table key"},
  nested(32),
}
for i, value in ipairs(tables) do
  local back = roundTrip(value)
  if i == #tables - 1 then
    -- A table key comes back as a new table: compare through the one key there is.
    local key, text = next(back)
    T.truthy(T.deepeq(key, {1, 2}) and text == "table key", "table key round trip")
  else
    T.truthy(T.deepeq(back, value), "round trip of table " .. i)
  end
end

-- A big array and a big map.
do
  local array, map = {}, {}
  for i = 1, 20000 do
    array[i] = i * 3
    map["k" .. i] = i % 7 == 0 and tostring(i) or i
  end
  T.truthy(T.deepeq(roundTrip(array), array), "big array")
  T.truthy(T.deepeq(roundTrip(map), map), "big map")
end

-- A table reached twice without a cycle is written twice.
do
  local shared = {1, 2}
  local back = roundTrip({a = shared, b = shared})
  T.truthy(T.deepeq(back.a, shared) and T.deepeq(back.b, shared), "shared subtable")
end

-- Refusals: a script error, the values before kept, nothing of the table written.
local cyclic = {}
cyclic.self = cyclic
local indirect = {inner = {}}
indirect.inner.back = indirect
local keyCycle = {}
keyCycle[keyCycle] = 1
local refusals = {
  {"depth 33", nested(33)},
  {"direct cycle", cyclic},
  {"indirect cycle", indirect},
  {"cycle through a key", keyCycle},
  {"function value", {print}},
  {"userdata value", {io.stdout}},
  {"coroutine key", {[coroutine.create(print)] = 1}},
}
for _, case in ipairs(refusals) do
  local p = WorldPacket.new(1)
  T.eq(T.raises(p.pack, p, "bt", 9, case[2]), "lua stack", case[1])
  T.eq(T.hex(p:str()), "09", "kept before " .. case[1])
end

print("worldpacket tables: ok")
