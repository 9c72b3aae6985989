-- The ranked-set modules, every method on both kinds through one table of cases. Members are made by
-- the kind's `m(i)`, which keeps the integer order for string members ("m010" < "m020").
local T = require "testing"
local stdstring = require "stdstring"

local kinds = {
  {name = "skiplist_int_int", byRank = "get_key_by_rank", m = function(i) return i end},
  {name = "skiplist_int_str", byRank = "get_value_by_rank", m = function(i) return string.format("m%03d", i) end},
}

-- The values a call returned, as a packed table (n counts trailing nils).
local function results(...) return table.pack(...) end

for _, kind in ipairs(kinds) do
  local mod = require(kind.name)
  local m = kind.m
  local function members(...)
    local out = {}
    for i, v in ipairs({...}) do out[i] = m(v) end
    return out
  end
  local what = kind.name

  -- Empty set.
  local z = mod.new()
  T.eq(z:get_count(), 0, what .. " empty count")
  T.eq(results(z:get_rank(1, m(1))).n, 0, what .. " empty rank")
  T.eq(results(z[kind.byRank](z, 1)).n, 0, what .. " empty by rank")
  T.same(z:get_rank_range(1, 3), {}, what .. " empty rank range")
  T.same(z:get_score_range(-100, 100), {}, what .. " empty score range")
  T.eq(z:delete(1, m(1)), false, what .. " delete from empty")

  -- Five elements, two sharing key 20; equal keys order by member.
  for _, e in ipairs({{30, 4}, {20, 3}, {10, 1}, {40, 5}, {20, 2}}) do
    T.eq(results(z:insert(e[1], m(e[2]))).n, 0, what .. " insert returns nothing")
  end
  T.eq(z:get_count(), 5, what .. " count")
  for rank = 1, 5 do
    T.eq(z:get_rank(({10, 20, 20, 30, 40})[rank], m(rank)), rank, what .. " rank of member " .. rank)
    T.eq(z[kind.byRank](z, rank), m(rank), what .. " member at rank " .. rank)
  end
  T.eq(results(z[kind.byRank](z, 0)).n, 0, what .. " by rank 0")
  T.eq(results(z[kind.byRank](z, 6)).n, 0, what .. " by rank above count")
  T.eq(results(z[kind.byRank](z, -1)).n, 0, what .. " by negative rank")

  -- Rank ranges, both directions; ranks beyond the set select nothing.
  local rankCases = {
    {1, 3, {1, 2, 3}}, {3, 1, {3, 2, 1}}, {4, 9, {4, 5}}, {0, 2, {}}, {6, 7, {}}, {5, 5, {5}},
    {5, 1, {5, 4, 3, 2, 1}}, {9, 1, {}}, {1, 1 << 40, {1, 2, 3, 4, 5}}, {2, -1, {2, 3, 4, 5}},
    {-1, 1, {}}, {1 << 40, 1, {}}, {math.mininteger, math.maxinteger, {}},
  }
  for _, c in ipairs(rankCases) do
    T.same(z:get_rank_range(c[1], c[2]), members(table.unpack(c[3])),
           string.format("%s get_rank_range(%d, %d)", what, c[1], c[2]))
  end

  -- A span far beyond the set's size does not size the new result table.
  collectgarbage()
  collectgarbage("stop")
  local before = collectgarbage("count")
  local wide = z:get_rank_range(1, 1 << 24)
  T.truthy(collectgarbage("count") - before < 16, what .. " result table sized by what the set holds")
  collectgarbage("restart")
  T.same(wide, members(1, 2, 3, 4, 5), what .. " wide rank range")

  -- Score ranges: both ends included, descending when k1 > k2, empty between stored keys.
  local scoreCases = {
    {10, 20, {1, 2, 3}}, {20, 10, {3, 2, 1}}, {20, 20, {2, 3}}, {21, 29, {}}, {29, 21, {}},
    {-5, 100, {1, 2, 3, 4, 5}}, {100, -5, {5, 4, 3, 2, 1}}, {41, 50, {}}, {0, 9, {}},
    {math.mininteger, math.maxinteger, {1, 2, 3, 4, 5}},
  }
  for _, c in ipairs(scoreCases) do
    T.same(z:get_score_range(c[1], c[2]), members(table.unpack(c[3])),
           string.format("%s get_score_range(%d, %d)", what, c[1], c[2]))
  end

  -- A passed-in table is filled from index 1; entries past the results stay.
  for _, query in ipairs({"get_rank_range", "get_score_range"}) do
    local old = {"a", "b", "c", "d", "e", x = "kept"}
    local args = query == "get_rank_range" and {2, 3} or {20, 20}
    local t = z[query](z, args[1], args[2], old)
    T.eq(t, old, what .. " " .. query .. " returns the passed table")
    T.same(t, {members(2, 3)[1], members(2, 3)[2], "c", "d", "e"}, what .. " " .. query .. " reuse")
    T.eq(t.x, "kept", what .. " " .. query .. " other keys")
    -- A fourth argument that is no table is ignored.
    T.same(z[query](z, args[1], args[2], 7), members(2, 3), what .. " " .. query .. " with a non-table")
  end

  -- get_rank compares only the member at the end: (20, m(3)) is the last element not after (25, m(3)).
  T.eq(z:get_rank(25, m(3)), 3, what .. " rank by member with a later key")
  T.eq(results(z:get_rank(25, m(2))).n, 0, what .. " member not at that place")
  T.eq(results(z:get_rank(5, m(1))).n, 0, what .. " before everything")

  -- Duplicates stay side by side and leave one at a time.
  z:insert(20, m(2))
  T.eq(z:get_count(), 6, what .. " duplicate kept")
  T.same(z:get_score_range(20, 20), members(2, 2, 3), what .. " duplicates side by side")
  T.eq(z:delete(20, m(2)), true, what .. " delete one duplicate")
  T.eq(z:delete(20, m(2)), true, what .. " delete the other")
  T.eq(z:delete(20, m(2)), false, what .. " nothing left to delete")
  T.eq(z:delete(20, m(9)), false, what .. " delete an absent member")
  T.eq(z:get_count(), 4, what .. " count after deletes")
  T.same(z:get_rank_range(1, 4), members(1, 3, 4, 5), what .. " order after deletes")

  -- Comparison function types: 1 and 2 only.
  T.eq(z:reset_cmp_function(3), false, what .. " reset of type 3")
  T.eq(z:reset_cmp_function(1), true, what .. " reset of type 1 without a function")
  T.eq(T.raises(z.set_cmp_function, z, function() return 0 end, 3):match("lua stack$"), "lua stack",
       what .. " set type 3")
  T.eq(T.raises(z.set_cmp_function, z, 5, 1):match("lua stack$"), "lua stack", what .. " set a non-function")
  T.same(z:get_rank_range(1, 4), members(1, 3, 4, 5), what .. " failed sets change nothing")

  -- Argument errors of Lua's own checks.
  T.truthy(T.raises(z.insert, z, "ten", m(1)):find("number expected"), what .. " key must be an integer")
  T.truthy(T.raises(z.insert, z, 1.5, m(1)):find("number has no integer representation"),
           what .. " key must be integral")
  T.truthy(T.raises(z.get_rank_range, z, 1):find("number expected"), what .. " rank range needs two ranks")
  T.eq(z:get_count(), 4, what .. " failed calls change nothing")

  -- Objects that are no set of this kind, and a set already released.
  local other = require(kind.name == "skiplist_int_int" and "skiplist_int_str" or "skiplist_int_int").new()
  for _, foreign in ipairs({other, stdstring.new(), {}, 1, "z", nil}) do
    T.truthy(T.raises(z.get_count, foreign):find("must be skiplist object", 1, true),
             what .. " with a " .. type(foreign))
    T.truthy(T.raises(z.insert, foreign, 1, m(1)):find("must be skiplist object", 1, true),
             what .. " insert on a " .. type(foreign))
  end
  z.__gc(other)
  T.eq(other:get_count(), 0, what .. " __gc with another kind's box frees nothing")
  z:dump()
  z:__gc()
  z:__gc()
  for _, method in ipairs({"get_count", "dump", "get_rank_range", "insert", "__gc"}) do
    if method ~= "__gc" then
      T.truthy(T.raises(z[method], z, 1, m(1)):find("must be skiplist object", 1, true),
               what .. " " .. method .. " after release")
    end
  end

  -- A box collected before another finalizer reaches it: finalizers run newest first, so the box made
  -- after the table is finalized before the table's finalizer uses it.
  local seen
  local function leaveLateUse()
    local box
    setmetatable({}, {__gc = function() seen = select(2, pcall(z.get_count, box)) end})
    box = mod.new()
    box:insert(1, m(1))
  end
  leaveLateUse()
  collectgarbage()
  collectgarbage()
  T.truthy(seen and seen:find("must be skiplist object", 1, true), what .. " method on a collected box")
  T.truthy(T.raises(z.get_count):find("must be skiplist object", 1, true), what .. " without self")
end

-- What differs between the kinds: member types, NUL bytes, numbers as string members.
local ints = require("skiplist_int_int").new()
ints:insert(3, 1.0)
T.eq(math.type(ints:get_key_by_rank(1)), "integer", "integer members come back as integers")
T.truthy(T.raises(ints.insert, ints, 3, "x"):find("number expected"), "integer member must be a number")
T.eq(ints:get_rank(3, 1), 1, "float member with an integer value")

local strs = require("skiplist_int_str").new()
strs:insert(1, "a\0b")
strs:insert(1, 42)
strs:insert(2, "")
T.eq(strs:get_value_by_rank(1), "42", "a number member is stored as its text")
T.eq(strs:get_value_by_rank(2), "a", "by rank cuts at the first NUL")
T.same(strs:get_rank_range(1, 3), {"42", "a\0b", ""}, "ranges return members whole")
T.same(strs:get_score_range(1, 2), {"42", "a\0b", ""}, "score ranges return members whole")
T.eq(strs:get_rank(1, "a\0b"), 2, "rank of a member with a NUL")
T.eq(strs:get_rank(2, ""), 3, "rank of the empty member")
T.eq(strs:delete(1, "a"), false, "the cut text is another member")
T.eq(strs:delete(1, "a\0b"), true, "delete a member with a NUL")
T.truthy(T.raises(strs.insert, strs, 1, {}):find("string expected"), "string member must be a string")

-- The integer member 0 is found whatever the towers (the list's sentinel also holds 0).
for round = 1, 50 do
  local s = require("skiplist_int_int").new()
  for i = 1, 40 do s:insert(i, i % 3) end
  T.eq(s:get_rank(3, 0), 3, "rank of member 0, round " .. round)
end
