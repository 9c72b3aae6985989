-- table.clear and refill of a long-lived table against the two usual alternatives: building a new
-- table each time, and emptying it with a pairs loop. The table holds 100 array items and 50 string
-- keys, the shape of a per-entity cache.
--
--     luahost bench/table_expand/table_expand_bench.lua [repetitions] [rounds]
--
-- Each repetition times the three ways back to back, rotating which goes first; the result of each
-- round is checked once before timing. Printed: the median time per round of each and the median
-- ratios of the alternatives' times to table.clear's.

package.path = (arg[0]:match("^(.*)/") or ".") .. "/../lib/?.lua;" .. package.path
local bench = require "bench"
require "table_expand"

local repetitions = tonumber(arg[1]) or 9
local ROUNDS = tonumber(arg[2]) or 100000
local ARRAY, KEYS = 100, 50

local keys = {}
for i = 1, KEYS do keys[i] = "key" .. i end

local function fill(t)
  for i = 1, ARRAY do t[i] = i end
  for i = 1, KEYS do t[keys[i]] = i end
  return t
end

local kept = fill({})
local sink

local ways = {
  {name = "table.clear", run = function(rounds)
    local t, clear = kept, table.clear
    for _ = 1, rounds do
      clear(t)
      fill(t)
    end
    sink = t
  end},
  {name = "new table", run = function(rounds)
    for _ = 1, rounds do sink = fill({}) end
  end},
  {name = "pairs loop", run = function(rounds)
    local t = kept
    for _ = 1, rounds do
      for k in pairs(t) do t[k] = nil end
      fill(t)
    end
    sink = t
  end},
}

-- Every way ends with the same contents.
for _, way in ipairs(ways) do
  way.run(2)
  assert(table.count(sink) == ARRAY + KEYS and sink[ARRAY] == ARRAY and sink[keys[KEYS]] == KEYS, way.name)
end

local times = {}
for _, way in ipairs(ways) do times[way.name] = {} end
for rep = 1, repetitions do
  for _, way in ipairs(bench.turns(ways, rep)) do
    times[way.name][rep] = bench.timed(way.run, ROUNDS)
  end
end

local base = times["table.clear"]
print(string.format("%d rounds of emptying and refilling %d items and %d keys, %d repetitions",
                    ROUNDS, ARRAY, KEYS, repetitions))
print(string.format("%-12s %14s %22s", "way", "us per round", "median ratio to clear"))
for _, way in ipairs(ways) do
  print(string.format("%-12s %14.2f %22.2f", way.name, bench.median(times[way.name]) / ROUNDS * 1e6,
                      bench.medianRatio(times[way.name], base)))
end
