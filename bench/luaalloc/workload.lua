-- One Lua workload, run by bench/luaalloc/run.lua in its own luahost process on one allocator:
--
--     luahost [--alloc=lua|std] bench/luaalloc/workload.lua NAME SCALE
--
-- SCALE (default 1) multiplies the amount of work (binary trees: one level deeper per doubling).
-- Prints "cpu=<seconds> hwm_kb=<VmHWM>": the processor time of the workload and the process's peak
-- resident memory when it ends.

local name, scale = arg[1], tonumber(arg[2]) or 1

local workloads = {}

-- Binary trees: allocation-heavy, short-lived tables of 2 slots, plus one long-lived tree.
function workloads.binarytrees()
  local function bottomUp(depth)
    if depth == 0 then return {} end
    depth = depth - 1
    return {bottomUp(depth), bottomUp(depth)}
  end
  local function check(tree)
    if tree[1] then return 1 + check(tree[1]) + check(tree[2]) end
    return 1
  end
  local maxDepth = 14 + math.floor(math.log(scale, 2) + 0.5)
  local longLived = bottomUp(maxDepth)
  local sum = 0
  for depth = 4, maxDepth, 2 do
    local iterations = 2 ^ (maxDepth - depth + 4)
    for _ = 1, iterations do sum = sum + check(bottomUp(depth)) end
  end
  return sum + check(longLived)
end

-- Record tables: many hash-part records with strings and small arrays, half replaced each round.
function workloads.records()
  local records = {}
  local count = math.floor(80000 * scale)
  local sum = 0
  for round = 1, 6 do
    for i = round % 2 + 1, count, 2 do
      records[i] = {
        id = i, name = "player" .. i, level = i % 90, guild = "g" .. (i % 500),
        position = {x = i * 0.5, y = i * 0.25, z = 0}, items = {i, i + 1, i + 2},
      }
    end
    for i = 1, count, 97 do
      local r = records[i]
      if r then sum = sum + r.level + #r.items end
    end
  end
  return sum
end

-- Closures and strings: upvalues, concatenation, formatting, short-lived substrings.
function workloads.closures()
  local keep = {}
  local sum = 0
  for i = 1, math.floor(200000 * scale) do
    local n = i
    local f = function(x) return x + n end
    local s = string.format("%d:%s", i, tostring(f(1)))
    local parts = {s, s:sub(2, 5), s:upper()}
    local joined = table.concat(parts, ",")
    sum = sum + #joined
    if i % 20 == 0 then keep[#keep + 1] = {f, joined} end
    if #keep > 10000 then keep = {} end
  end
  return sum
end

-- Ordinary game-script work, independent of the three above: rounds of a binary tree of depth 16 built
-- and dropped, records with 4 to 64 string keys (a few thousand kept, the rest dropped), closures over
-- a per-round value, and string concatenation; about 2 to 3 seconds at scale 1.
function workloads.gamescript()
  local function tree(depth)
    if depth == 0 then return {} end
    return {tree(depth - 1), tree(depth - 1)}
  end
  local function count(t)
    if t[1] then return 1 + count(t[1]) + count(t[2]) end
    return 1
  end
  local keys = {}
  for k = 1, 64 do keys[k] = "field" .. k end
  local sum = 0
  for round = 1, math.max(1, math.floor(10 * scale)) do
    sum = sum + count(tree(16))
    local records = {}
    for i = 1, 30000 do
      local r = {}
      for k = 1, 4 + (i * 7 + round) % 61 do r[keys[k]] = i + k end
      records[i % 4000 + 1] = r
    end
    local functions = {}
    for i = 1, 30000 do
      local base = i + round
      functions[i % 3000 + 1] = function(x) return x + base end
    end
    for i = 1, #functions do sum = sum + functions[i](1) end
    local parts = {}
    for i = 1, 30000 do
      local s = "item" .. i .. ":" .. round
      parts[#parts + 1] = s .. "|" .. #s
      if #parts >= 1000 then
        sum = sum + #table.concat(parts, ",")
        parts = {}
      end
    end
  end
  return sum
end

local run = assert(workloads[name], "unknown workload")
collectgarbage()
local start = os.clock()
local result = run()
local cpu = os.clock() - start
local hwm = 0
for line in io.lines("/proc/self/status") do
  local kb = line:match("^VmHWM:%s*(%d+)")
  if kb then hwm = tonumber(kb) end
end
print(string.format("cpu=%.6f hwm_kb=%d result=%s", cpu, hwm, tostring(result)))
