-- The table helpers added to `table`: constructors and their counts, clear, init_array_value, count,
-- size, and what they do with a non-table.
local T = require "testing"
require "table_expand"

local function sizes(t) return table.pack(table.size(t)) end

-- Sizes of pre-sized and plain tables (hash parts round up to a power of two).
T.same(sizes(table.new(8, 4)), {8, 4}, "new(8, 4)")
T.same(sizes(table.new(0, 5)), {0, 8}, "hash part rounded up")
T.same(sizes({}), {0, 0}, "empty constructor")
T.same(sizes(table.new()), {0, 0}, "new without counts")

-- Counts that are not integers or are negative count as 0; counts outside the int range are clamped
-- instead of wrapping (the low 32 bits of -(2^32)+8 are 8). Huge positive counts are not tried here:
-- they ask the allocator for tens of gigabytes.
for _, case in ipairs({
  {{-3, 2.5}, {0, 0}},
  {{"8", 4}, {0, 4}},
  {{8.0, 2}, {8, 2}},
  {{math.mininteger, math.mininteger}, {0, 0}},
  {{-(1 << 32) + 8, -(1 << 32) + 4}, {0, 0}},
}) do
  T.same(sizes(table.new(table.unpack(case[1]))), case[2], "new(" .. tostring(case[1][1]) .. ")")
end

-- Weak constructors: counts by the engine's conversion, a fresh metatable with the mode.
for _, case in ipairs({{table.weakk, "k"}, {table.weakv, "v"}, {table.weakkv, "kv"}}) do
  local a, b = case[1]("4", -1), case[1](4, 2)
  T.eq(getmetatable(a).__mode, case[2], "mode " .. case[2])
  T.truthy(getmetatable(a) ~= getmetatable(b), "a fresh metatable per table")
  T.same(sizes(a), {4, 0}, "weak counts")
  T.same(sizes(b), {4, 2}, "weak counts")
end
local weak = table.weakv()
weak[1] = {}
weak.kept = {}
local keep = weak.kept
collectgarbage()
collectgarbage()
T.eq(weak[1], nil, "a weak value referenced nowhere else is dropped")
T.eq(weak.kept, keep, "a referenced value stays")

-- clear empties in place and keeps both parts' sizes and the metatable.
local function filled(narray, nhash)
  local t = {}
  for i = 1, narray do t[i] = i end
  for i = 1, nhash do t["k" .. i] = i end
  return t
end
for _, case in ipairs({{100, 50}, {0, 0}, {10, 0}, {0, 10}}) do
  local t = setmetatable(filled(case[1], case[2]), {__index = function() return "mt" end})
  local before = sizes(t)
  table.clear(t)
  local what = string.format("clear of %d array items and %d keys", case[1], case[2])
  T.eq(next(t), nil, what)
  T.eq(table.count(t), 0, what .. ": count")
  T.same(sizes(t), before, what .. ": sizes")
  T.eq(t.anything, "mt", what .. ": metatable kept")
  T.eq(#t, 0, what .. ": length")
  -- Refilled with the same shape, the sizes do not change.
  for _ = 1, 5 do
    for i = 1, case[1] do t[i] = i end
    for i = 1, case[2] do t["x" .. i] = i end
    T.same(sizes(t), before, what .. ": sizes after refill")
    T.eq(table.count(t), case[1] + case[2], what .. ": count after refill")
    T.eq(t.x1, case[2] > 0 and 1 or "mt", what .. ": refilled key readable")
    table.clear(t)
  end
end

-- Clearing inside a traversal ends that traversal with a script error, not a crash.
local t = filled(0, 20)
local message = T.raises(function()
  for k in pairs(t) do table.clear(t) end
end)
T.truthy(message:find("invalid key to 'next'"), "traversal after clear: " .. message)

-- init_array_value writes integers into every array slot.
local a = table.new(4)
table.init_array_value(a, 7)
T.same(a, {7, 7, 7, 7}, "init with 7")
T.eq(math.type(a[4]), "integer", "slots hold integers")
table.init_array_value(a)
T.same(a, {0, 0, 0, 0}, "init without a value")
T.truthy(T.raises(table.init_array_value, a, "x"):find("number expected"), "a value that is not an integer")

-- count goes over both parts.
T.eq(table.count(filled(7, 3)), 10, "count")
T.eq(table.count({nil, nil, 3, x = false}), 2, "count skips nils")

-- Anything but a table: no value, nothing done.
for _, f in ipairs({table.clear, table.init_array_value, table.count, table.size}) do
  T.eq(select("#", f("x")), 0, "no value for a string")
  T.eq(select("#", f()), 0, "no value without arguments")
end
