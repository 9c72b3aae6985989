-- The script allocator against Lua's own allocator (jemalloc in this process) and against
-- implStdLuaAlloc, each also under a memory limit too high to be reached (the cost of counting), on
-- the workloads of workload.lua:
--
--     luahost bench/luaalloc/run.lua [repetitions] [scale] [workload]
--
-- Every run is a fresh luahost process on one allocator; the allocators take turns (the order rotates
-- each repetition). Printed per workload: the median processor time and peak memory (VmHWM) of each,
-- and the median ratios against Lua's own allocator.

local repetitions = tonumber(arg[1]) or 5
local scale = tonumber(arg[2]) or 1
local luahost = arg[-1]
local workload = arg[0]:gsub("run%.lua$", "workload.lua")

local allocators = {
  {name = "default", option = ""},
  {name = "luaalloc", option = "--alloc=lua"},
  {name = "std", option = "--alloc=std"},
  {name = "luaalloc+limit", option = "--alloc=lua --max-memory=65536"},
  {name = "std+limit", option = "--alloc=std --max-memory=65536"},
}

local function median(values)
  local sorted = {}
  for i, v in ipairs(values) do sorted[i] = v end
  table.sort(sorted)
  local n = #sorted
  if n % 2 == 1 then return sorted[(n + 1) // 2] end
  return (sorted[n // 2] + sorted[n // 2 + 1]) / 2
end

local function runOnce(allocator, name)
  local command = string.format("'%s' %s '%s' %s %s", luahost, allocator.option, workload, name, scale)
  local pipe = assert(io.popen(command))
  local text = pipe:read("a")
  pipe:close()
  local cpu, hwm, result = text:match("cpu=([%d.]+) hwm_kb=(%d+) result=(%S+)")
  assert(cpu, "no figures from: " .. command)
  return tonumber(cpu), tonumber(hwm), result
end

print(string.format("%-12s %-14s %10s %10s %12s %12s", "workload", "allocator", "cpu s", "VmHWM MB",
                    "cpu/default", "mem/default"))
for _, name in ipairs(arg[3] and {arg[3]} or {"binarytrees", "records", "closures", "gamescript"}) do
  local samples = {}
  for _, a in ipairs(allocators) do samples[a.name] = {cpu = {}, hwm = {}} end
  local cpuRatio, memRatio = {}, {}
  local expected
  for rep = 1, repetitions do
    local this = {}
    for k = 0, #allocators - 1 do
      local a = allocators[(rep + k - 1) % #allocators + 1]
      local cpu, hwm, result = runOnce(a, name)
      expected = expected or result
      assert(result == expected, "allocators disagree on " .. name)
      this[a.name] = {cpu = cpu, hwm = hwm}
      table.insert(samples[a.name].cpu, cpu)
      table.insert(samples[a.name].hwm, hwm)
    end
    for _, a in ipairs(allocators) do
      cpuRatio[a.name] = cpuRatio[a.name] or {}
      memRatio[a.name] = memRatio[a.name] or {}
      table.insert(cpuRatio[a.name], this[a.name].cpu / this.default.cpu)
      table.insert(memRatio[a.name], this[a.name].hwm / this.default.hwm)
    end
  end
  for _, a in ipairs(allocators) do
    print(string.format("%-12s %-14s %10.3f %10.1f %12.3f %12.3f", name, a.name, median(samples[a.name].cpu),
                        median(samples[a.name].hwm) / 1024, median(cpuRatio[a.name]), median(memRatio[a.name])))
  end
end
