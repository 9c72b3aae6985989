-- Cost of the profiler per profiled call, against an unprofiled run and against a minimal profiler
-- written in Lua on debug.sethook that writes the same lines (flushed after each, as ours):
--
--     luahost bench/profiler/profiler_bench.lua [repetitions] [calls]
--
-- Each repetition runs the same call-heavy workload unprofiled, under the profiler module and under
-- the Lua profiler, in rotating order, each writing to a temporary file. Printed: the median
-- processor time of each and the median cost per call (profiled time - unprofiled time) / calls.

package.path = (arg[0]:match("^(.*)/") or ".") .. "/../lib/?.lua;" .. package.path
local bench = require "bench"
local profiler = require "profiler"

local repetitions = tonumber(arg[1]) or 7
local calls = tonumber(arg[2]) or 200000

-- 'calls' function calls: a leaf, a two-level pair and a C function, in equal shares.
local function leaf(x) return x + 1 end
local function middle(x) return leaf(x) * 2 end
local function workload()
  local sum = 0
  for i = 1, calls // 4 do
    sum = leaf(sum) + middle(i) + math.abs(-i)
  end
  return sum
end

local function luaProfilerStart(path)
  local out = assert(io.open(path, "w"))
  local clock = os.clock
  local mark = clock()
  out:write(string.format("stack_level\tfile_defined\tfunction_name\tline_defined\tcurrent_line\tlocal_time\ttotal_time\t%e\n",
                          clock() - mark))
  local stack, level = {}, 0
  local getinfo, format = debug.getinfo, string.format
  debug.sethook(function(event)
    local now = clock()
    if event == "return" then
      local record = stack[level]
      if not record then return end
      stack[level] = nil
      level = level - 1
      record.localTime = record.localTime + now - record.localMark
      local source = record.source:sub(1, 1) == "@" and record.source or "(string)"
      out:write(format("%d\t%s\t%s\t%d\t%d\t%e\t%e\t%d\n", level, source, record.name, record.line,
                       record.current, record.localTime, now - record.totalMark, record.tail and 1 or 0))
      out:flush()
      if level > 0 then stack[level].localMark = now end
    else
      local info = getinfo(2, "nS")
      local caller = getinfo(3, "l")
      local top = stack[level]
      if top then top.localTime = top.localTime + now - top.localMark end
      level = level + 1
      stack[level] = {
        name = info.name or (info.source .. ":" .. info.linedefined), source = info.source,
        line = info.linedefined, current = caller and caller.currentline or -1,
        localMark = now, totalMark = now, localTime = 0, tail = event == "tail call",
      }
    end
  end, "cr")
  return out
end

local output = os.tmpname()
local runs = {
  plain = function() return workload() end,
  module = function()
    profiler.start(output)
    local r = workload()
    profiler.stop()
    return r
  end,
  lua = function()
    local out = luaProfilerStart(output)
    local r = workload()
    debug.sethook()
    out:close()
    return r
  end,
}
local order = {"plain", "module", "lua"}

local times = {plain = {}, module = {}, lua = {}}
local moduleCost, luaCost = {}, {}
for rep = 1, repetitions do
  local this = {}
  for _, name in ipairs(bench.turns(order, rep)) do
    this[name] = bench.timed(runs[name])
    table.insert(times[name], this[name])
  end
  local m = (this.module - this.plain) / calls
  local l = (this.lua - this.plain) / calls
  table.insert(moduleCost, m)
  table.insert(luaCost, l)
end
os.remove(output)

print(string.format("%d calls, %d repetitions (median processor time)", calls, repetitions))
print(string.format("unprofiled          %8.3f s", bench.median(times.plain)))
print(string.format("profiler module     %8.3f s   %6.2f us per call", bench.median(times.module),
                    bench.median(moduleCost) * 1e6))
print(string.format("Lua sethook profiler %7.3f s   %6.2f us per call", bench.median(times.lua),
                    bench.median(luaCost) * 1e6))
bench.ratioLine("module cost / Lua profiler cost", bench.medianRatio(moduleCost, luaCost), repetitions)
