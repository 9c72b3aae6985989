-- Comparison functions of the ranked sets, their fallbacks, and scripts that reach a set again from
-- inside its own comparison functions or from finalizers.
local T = require "testing"
local intint = require "skiplist_int_int"
local intstr = require "skiplist_int_str"

local function fill(z, pairs)
  for _, p in ipairs(pairs) do z:insert(p[1], p[2]) end
  return z
end

-- Descending keys.
local z = intint.new()
T.eq(z:set_cmp_function(function(a, b) return b - a end, 1), true, "set key comparator")
fill(z, {{1, 10}, {3, 30}, {2, 20}})
T.same(z:get_rank_range(1, 3), {30, 20, 10}, "descending keys")
T.eq(z:get_rank(3, 30), 1, "rank under the comparator")
T.eq(z:delete(2, 20), true, "delete under the comparator")
T.same(z:get_rank_range(1, 2), {30, 10}, "after delete")
-- Back to the built-in order for what comes next.
T.eq(z:reset_cmp_function(1), true, "reset key comparator")
z:insert(5, 50)
T.same(z:get_rank_range(1, 3), {30, 10, 50}, "new element placed by the built-in order")

-- The comparator's whole integer counts, not its low 32 bits: differences beyond 32 bits both ways,
-- and 0 for equal keys.
for _, case in ipairs({
  {function(a, b) return a - b end, {0, 1, 5, 3000000000, 4294967296}},
  {function(a, b) return b - a end, {4294967296, 3000000000, 5, 1, 0}},
  {function(a, b) return a < b and -4294967296 or (a > b and 4294967296 or 0) end,
   {0, 1, 5, 3000000000, 4294967296}},
}) do
  local wide = intint.new()
  wide:set_cmp_function(case[1], 1)
  for _, key in ipairs({0, 3000000000, 1, 4294967296, 5}) do wide:insert(key, key) end
  T.same(wide:get_rank_range(1, 5), case[2], "order by the sign of the whole difference")
  T.eq(wide:get_rank(5, 5), 3, "an equal key (a difference of 0) is found")
end

-- Member comparator on strings: longest first, members arrive whole.
local s = intstr.new()
local lengths = {}
s:set_cmp_function(function(a, b) lengths[#a] = true return #b - #a end, 2)
fill(s, {{0, "x"}, {0, "xyz\0"}, {0, "xy"}})
T.same(s:get_rank_range(1, 3), {"xyz\0", "xy", "x"}, "member comparator")
T.truthy(lengths[4], "a member with a NUL reaches the comparator whole")

-- A comparator that fails, answers with a non-integer or nothing uses the built-in order for that
-- comparison; the error is reported and the call goes on.
for _, bad in ipairs({
  function() error("boom") end,
  function() return 0.5 end,
  function() return "1" end,
  function() end,
}) do
  local b = intint.new()
  b:set_cmp_function(bad, 1)
  b:set_cmp_function(bad, 2)
  fill(b, {{3, 1}, {1, 1}, {2, 1}, {2, 0}})
  T.same(b:get_rank_range(1, 4), {1, 0, 1, 1}, "fallback order")
  T.eq(b:get_rank(2, 1), 3, "fallback rank")
  T.eq(b:delete(2, 0), true, "fallback delete")
end

-- A comparator reference that no longer holds a function: reported, built-in order.
local gone = intint.new()
local f = function(a, b) return b - a end
gone:set_cmp_function(f, 1)
local registry = debug.getregistry()
for k, v in pairs(registry) do
  if v == f then registry[k] = {} end
end
fill(gone, {{2, 0}, {1, 0}, {3, 0}})
T.same(gone:get_rank_range(1, 3), {0, 0, 0}, "members")
T.same(gone:get_score_range(1, 3), {0, 0, 0}, "built-in order without the function")
T.eq(gone:get_rank(1, 0), 1, "built-in rank without the function")

-- A set made inside a coroutine that is long gone still calls its comparators.
local orphan = coroutine.wrap(function() return intint.new() end)()
collectgarbage()
collectgarbage()
orphan:set_cmp_function(function(a, b) return b - a end, 1)
for i = 1, 200 do orphan:insert(i, i) end
T.eq(orphan:get_key_by_rank(1), 200, "comparator of a set made in a dead coroutine")
-- And comparators called while a coroutine uses the set run on that coroutine.
local co = coroutine.wrap(function()
  orphan:insert(500, 500)
  coroutine.yield(orphan:get_rank(500, 500))
  return orphan:delete(500, 500)
end)
T.eq(co(), 1, "rank from a coroutine")
orphan:insert(0, 0)
T.eq(co(), true, "delete from the resumed coroutine")

-- Changing or destroying a set from inside its own comparator is refused (as a comparator failure);
-- reading it is fine.
local busy = intint.new()
local refusals, reads = 0, 0
busy:set_cmp_function(function(a, b)
  reads = reads + busy:get_count()
  for _, change in ipairs({
    function() busy:insert(0, 0) end,
    function() busy:delete(1, 1) end,
    function() busy:__gc() end,
  }) do
    local ok, message = pcall(change)
    if not ok and (message:find("cannot change inside", 1, true) or message:find("cannot be destroyed", 1, true)) then
      refusals = refusals + 1
    end
  end
  return a - b
end, 1)
for i = 1, 30 do busy:insert(i % 7, i) end
T.eq(busy:get_count(), 30, "only the outer inserts happened")
T.truthy(refusals > 0 and reads > 0, "changes refused, reads allowed")
busy:reset_cmp_function(1)
T.eq(busy:delete(1, 1), true, "changes allowed again once no comparator runs")

-- A comparator answering at random misplaces elements but the set stays whole.
math.randomseed(11)
local chaos = intstr.new()
chaos:set_cmp_function(function() return math.random(-1, 1) end, 1)
chaos:set_cmp_function(function() return math.random(-2, 2) end, 2)
local live = 0
for i = 1, 3000 do
  local key, member = math.random(0, 30), tostring(math.random(0, 9))
  if math.random() < 0.6 then
    chaos:insert(key, member)
    live = live + 1
  elseif chaos:delete(key, member) then
    live = live - 1
  end
  chaos:get_rank(key, member)
end
T.eq(chaos:get_count(), live, "count under a random comparator")
T.eq(#chaos:get_rank_range(1, live), live, "every element reachable by rank")
T.eq(#chaos:get_rank_range(live, 1), live, "and backwards")

-- Finalizers that change a set while one of its ranges is being read: the read stops with an error
-- instead of following a node that may be gone; the set stays usable.
local target = intstr.new()
for i = 1, 2000 do target:insert(i, string.rep("v", 40) .. i) end
local stopped, completed = 0, 0
collectgarbage("setpause", 0)
for round = 1, 40 do
  for i = 1, 50 do
    setmetatable({}, {__gc = function() target:delete(i, string.rep("v", 40) .. i) end})
  end
  local ok, message = pcall(target.get_rank_range, target, 1, 2000)
  if ok then
    completed = completed + 1
  else
    T.truthy(message:find("changed while a range was read", 1, true), "read stopped: " .. message)
    stopped = stopped + 1
  end
end
collectgarbage("setpause", 200)
collectgarbage()
T.truthy(stopped + completed == 40, "every read ended")
T.eq(#target:get_rank_range(1, target:get_count()), target:get_count(), "set whole after the finalizers")

-- Destroying a set releases its comparators: nothing else holds them, so they are collected.
local weak = setmetatable({}, {__mode = "k"})
local function dropSetWithComparators()
  local owner = intint.new()
  local cmp = function(a, b) return a - b end
  weak[cmp] = true
  owner:set_cmp_function(cmp, 1)
  owner:set_cmp_function(function(a, b) return a - b end, 2)
end
dropSetWithComparators()
collectgarbage()
collectgarbage()
T.eq(next(weak), nil, "comparators released with their set")
