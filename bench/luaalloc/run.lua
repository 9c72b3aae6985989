-- The script allocator against Lua's own allocator (jemalloc in this process) and against
-- implStdLuaAlloc, each also under a memory limit too high to be reached (the cost of counting), on
-- the workloads of workload.lua:
--
--     luahost bench/luaalloc/run.lua [repetitions] [scale] [workload] [instructions]
--
-- Every run is a fresh luahost process on one allocator; the allocators take turns (the order rotates
-- each repetition). Printed per workload: the median processor time and peak memory (VmHWM) of each,
-- and the median per-repetition ratios against Lua's own allocator. With "instructions" as the fourth
-- argument each allocator runs once more under callgrind, and its instruction count (the whole
-- process) and the ratio against Lua's own are printed; use a small scale, callgrind is slow.

package.path = (arg[0]:match("^(.*)/") or ".") .. "/../lib/?.lua;" .. package.path
local bench = require "bench"

local repetitions = tonumber(arg[1]) or 5
local scale = tonumber(arg[2]) or 1
local only = arg[3] ~= "all" and arg[3] or nil
local countInstructions = arg[4] == "instructions"
local luahost = arg[-1]
local workload = arg[0]:gsub("run%.lua$", "workload.lua")

local allocators = {
  {name = "default", option = ""},
  {name = "luaalloc", option = "--alloc=lua"},
  {name = "std", option = "--alloc=std"},
  {name = "luaalloc+limit", option = "--alloc=lua --max-memory=65536"},
  {name = "std+limit", option = "--alloc=std --max-memory=65536"},
}

local function command(allocator, name)
  return string.format("'%s' %s '%s' %s %s", luahost, allocator.option, workload, name, scale)
end

local function runOnce(allocator, name)
  local pipe = assert(io.popen(command(allocator, name)))
  local text = pipe:read("a")
  pipe:close()
  local cpu, hwm, result = text:match("cpu=([%d.]+) hwm_kb=(%d+) result=(%S+)")
  assert(cpu, "no figures from: " .. command(allocator, name))
  return tonumber(cpu), tonumber(hwm), result
end

-- Instructions of one whole run under callgrind (read from its summary on standard error).
local function instructions(allocator, name)
  local pipe = assert(io.popen("valgrind --tool=callgrind --callgrind-out-file=/dev/null " ..
                               command(allocator, name) .. " 2>&1 >/dev/null"))
  local text = pipe:read("a")
  pipe:close()
  local count = text:match("Collected : (%d+)")
  assert(count, "no instruction count from callgrind")
  return tonumber(count)
end

print(string.format("%-12s %-14s %10s %10s %12s %12s", "workload", "allocator", "cpu s", "VmHWM MB",
                    "cpu/default", "mem/default"))
for _, name in ipairs(only and {only} or {"binarytrees", "records", "closures", "gamescript"}) do
  local cpu, hwm = {}, {}
  for _, a in ipairs(allocators) do cpu[a.name], hwm[a.name] = {}, {} end
  local expected
  for round = 1, repetitions do
    for _, a in ipairs(bench.turns(allocators, round)) do
      local seconds, kilobytes, result = runOnce(a, name)
      expected = expected or result
      assert(result == expected, "allocators disagree on " .. name)
      cpu[a.name][round], hwm[a.name][round] = seconds, kilobytes
    end
  end
  for _, a in ipairs(allocators) do
    print(string.format("%-12s %-14s %10.3f %10.1f %12.3f %12.3f", name, a.name, bench.median(cpu[a.name]),
                        bench.median(hwm[a.name]) / 1024, bench.medianRatio(cpu[a.name], cpu.default),
                        bench.medianRatio(hwm[a.name], hwm.default)))
  end
  if countInstructions then
    local counts = {}
    for _, a in ipairs(allocators) do counts[a.name] = instructions(a, name) end
    for _, a in ipairs(allocators) do
      print(string.format("%-12s %-14s instructions %14d %8.3f", name, a.name, counts[a.name],
                          counts[a.name] / counts.default))
    end
  end
end
