-- The ranked-set binding (skiplist_int_int) against a plain skip list with rank spans written in Lua,
-- both driven from a script, at 10 thousand, 100 thousand and one million elements with a fixed seed.
--
--     luahost bench/skiplist/skiplist_bench.lua [repetitions] [largest size]
--
-- Each repetition builds both sets from the same pairs (insert), runs the queries (get_rank,
-- get_key_by_rank, get_rank_range of 100, get_score_range of about 100) and deletes every pair again;
-- the two sets take turns going first. The answers of both are compared before anything is timed.
-- Printed: the median operations per second of each and the median ratio Lua time / binding time.

package.path = (arg[0]:match("^(.*)/") or ".") .. "/../lib/?.lua;" .. package.path
local bench = require "bench"
local skiplist_int_int = require "skiplist_int_int"

local repetitions = tonumber(arg[1]) or 5
local largest = tonumber(arg[2]) or 1000000
local QUERIES = 20000
local RANGE_QUERIES = 5000
local RANGE = 100

---------------------------------------------------------------------------------------------------
-- The Lua skip list: each node is one array { key, member, backward, forward1, span1, forward2, ... }
---------------------------------------------------------------------------------------------------

local KEY, MEMBER, BACKWARD = 1, 2, 3
local MAX_LEVEL, P = 32, 0.25
local random = math.random

local LuaSkipList = {}
LuaSkipList.__index = LuaSkipList

function LuaSkipList.new()
  local header = {0, 0, false}
  for i = 1, MAX_LEVEL do
    header[2 + 2 * i] = false
    header[3 + 2 * i] = 0
  end
  return setmetatable({header = header, tail = false, length = 0, level = 1}, LuaSkipList)
end

local function randomLevel()
  local level = 1
  while random() < P and level < MAX_LEVEL do level = level + 1 end
  return level
end

-- On every level, the last node before (key, member) and its rank.
local function predecessors(self, key, member, update, rank)
  local x = self.header
  local traversed = 0
  for i = self.level, 1, -1 do
    local f, s = 2 + 2 * i, 3 + 2 * i
    local nxt = x[f]
    while nxt and (nxt[KEY] < key or (nxt[KEY] == key and nxt[MEMBER] < member)) do
      traversed = traversed + x[s]
      x = nxt
      nxt = x[f]
    end
    update[i], rank[i] = x, traversed
  end
end

function LuaSkipList:insert(key, member)
  local update, rank = {}, {}
  predecessors(self, key, member, update, rank)
  local level = randomLevel()
  if level > self.level then
    for i = self.level + 1, level do
      rank[i], update[i] = 0, self.header
      self.header[3 + 2 * i] = self.length
    end
    self.level = level
  end
  local node = {key, member, false}
  for i = 1, level do
    local u, f, s = update[i], 2 + 2 * i, 3 + 2 * i
    node[f] = u[f]
    u[f] = node
    node[s] = u[s] - (rank[1] - rank[i])
    u[s] = rank[1] - rank[i] + 1
  end
  for i = level + 1, self.level do
    local u = update[i]
    u[3 + 2 * i] = u[3 + 2 * i] + 1
  end
  node[BACKWARD] = update[1] ~= self.header and update[1] or false
  if node[4] then node[4][BACKWARD] = node else self.tail = node end
  self.length = self.length + 1
end

function LuaSkipList:delete(key, member)
  local update, rank = {}, {}
  predecessors(self, key, member, update, rank)
  local x = update[1][4]
  if not x or x[KEY] ~= key or x[MEMBER] ~= member then return false end
  for i = 1, self.level do
    local u, f, s = update[i], 2 + 2 * i, 3 + 2 * i
    if u[f] == x then
      u[s] = u[s] + x[s] - 1
      u[f] = x[f]
    else
      u[s] = u[s] - 1
    end
  end
  if x[4] then x[4][BACKWARD] = x[BACKWARD] else self.tail = x[BACKWARD] end
  while self.level > 1 and not self.header[2 + 2 * self.level] do self.level = self.level - 1 end
  self.length = self.length - 1
  return true
end

function LuaSkipList:get_rank(key, member)
  local x, rank = self.header, 0
  for i = self.level, 1, -1 do
    local f, s = 2 + 2 * i, 3 + 2 * i
    local nxt = x[f]
    while nxt and (nxt[KEY] < key or (nxt[KEY] == key and nxt[MEMBER] <= member)) do
      rank = rank + x[s]
      x = nxt
      nxt = x[f]
    end
  end
  if x ~= self.header and x[MEMBER] == member then return rank end
end

local function nodeByRank(self, rank)
  if rank < 1 or rank > self.length then return nil end
  local x, traversed = self.header, 0
  for i = self.level, 1, -1 do
    local f, s = 2 + 2 * i, 3 + 2 * i
    while x[f] and traversed + x[s] <= rank do
      traversed = traversed + x[s]
      x = x[f]
    end
    if traversed == rank then return x end
  end
end

function LuaSkipList:get_key_by_rank(rank)
  local x = nodeByRank(self, rank)
  if x then return x[MEMBER] end
end

function LuaSkipList:get_rank_range(r1, r2)
  local out, x, n = {}, nodeByRank(self, r1), 0
  while x and n <= r2 - r1 do
    n = n + 1
    out[n] = x[MEMBER]
    x = x[4]
  end
  return out
end

function LuaSkipList:get_score_range(min, max)
  local out, x, n = {}, self.header, 0
  for i = self.level, 1, -1 do
    local f = 2 + 2 * i
    while x[f] and x[f][KEY] < min do x = x[f] end
  end
  x = x[4]
  while x and x[KEY] <= max do
    n = n + 1
    out[n] = x[MEMBER]
    x = x[4]
  end
  return out
end

---------------------------------------------------------------------------------------------------
-- The runs
---------------------------------------------------------------------------------------------------

-- The same pairs and queries for both sets: keys spread over [0, n), unique members.
local function makeData(n)
  math.randomseed(20240611 + n)
  local d = {keys = {}, members = {}, order = {}, ranks = {}, rangeStarts = {}, keyStarts = {}}
  for i = 1, n do
    d.keys[i], d.members[i], d.order[i] = random(0, n - 1), i, i
  end
  for i = n, 2, -1 do
    local j = random(1, i)
    d.order[i], d.order[j] = d.order[j], d.order[i]
  end
  for i = 1, QUERIES do d.ranks[i] = random(1, n) end
  for i = 1, RANGE_QUERIES do
    d.rangeStarts[i] = random(1, n - RANGE + 1)
    d.keyStarts[i] = random(0, n - RANGE)
  end
  return d
end

local operations = {
  {"insert", function(set, d)
    local keys, members = d.keys, d.members
    for i = 1, #keys do set:insert(keys[i], members[i]) end
    return #keys
  end},
  {"get_rank", function(set, d)
    local keys, members, n = d.keys, d.members, #d.keys
    for i = 1, QUERIES do
      local j = (i * 7919) % n + 1
      set:get_rank(keys[j], members[j])
    end
    return QUERIES
  end},
  {"get_key_by_rank", function(set, d)
    for i = 1, QUERIES do set:get_key_by_rank(d.ranks[i]) end
    return QUERIES
  end},
  {"get_rank_range", function(set, d)
    for i = 1, RANGE_QUERIES do
      local r = d.rangeStarts[i]
      set:get_rank_range(r, r + RANGE - 1)
    end
    return RANGE_QUERIES
  end},
  {"get_score_range", function(set, d)
    for i = 1, RANGE_QUERIES do
      local k = d.keyStarts[i]
      set:get_score_range(k, k + RANGE - 1)
    end
    return RANGE_QUERIES
  end},
  {"delete", function(set, d)
    local keys, members, order = d.keys, d.members, d.order
    for i = 1, #order do
      local j = order[i]
      set:delete(keys[j], members[j])
    end
    return #order
  end},
}

local function sameList(a, b, what)
  assert(#a == #b, what .. ": lengths differ")
  for i = 1, #a do assert(a[i] == b[i], what .. ": entries differ at " .. i) end
end

-- Both sets must answer alike before anything is timed.
local function checkSame(binding, lua, d)
  assert(binding:get_count() == lua.length, "counts differ")
  for i = 1, #d.keys, math.max(1, #d.keys // 2000) do
    assert(binding:get_rank(d.keys[i], d.members[i]) == lua:get_rank(d.keys[i], d.members[i]), "ranks differ")
  end
  for i = 1, 200 do
    assert(binding:get_key_by_rank(d.ranks[i]) == lua:get_key_by_rank(d.ranks[i]), "members by rank differ")
    local r, k = d.rangeStarts[i], d.keyStarts[i]
    sameList(binding:get_rank_range(r, r + RANGE - 1), lua:get_rank_range(r, r + RANGE - 1), "rank ranges")
    sameList(binding:get_score_range(k, k + RANGE - 1), lua:get_score_range(k, k + RANGE - 1), "score ranges")
  end
end

print(string.format("%-26s %16s %16s %12s", "operation/size", "binding ops/s", "Lua ops/s", "median ratio"))
for _, n in ipairs({10000, 100000, 1000000}) do
  if n > largest then break end
  local d = makeData(n)
  local times = {}  -- times[operation][kind][repetition]
  for _, op in ipairs(operations) do times[op[1]] = {binding = {}, lua = {}, count = 0} end
  for rep = 1, repetitions do
    local sets = {binding = skiplist_int_int.new(), lua = LuaSkipList.new()}
    local turn = bench.turns({"binding", "lua"}, rep)
    for _, op in ipairs(operations) do
      if op[1] == "delete" and rep == 1 then checkSame(sets.binding, sets.lua, d) end
      for _, kind in ipairs(turn) do
        times[op[1]][kind][rep] = bench.timed(function() times[op[1]].count = op[2](sets[kind], d) end)
      end
    end
    assert(sets.binding:get_count() == 0 and sets.lua.length == 0, "sets not emptied")
  end
  for _, op in ipairs(operations) do
    local t = times[op[1]]
    print(string.format("%-26s %16.0f %16.0f %12.2f", op[1] .. "/" .. n, t.count / bench.median(t.binding),
                        t.count / bench.median(t.lua), bench.medianRatio(t.lua, t.binding)))
  end
end
