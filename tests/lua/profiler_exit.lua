-- The profiler in a separate luahost process: os.exit while profiling writes the lines of every open
-- call and exits with the status the script asked for; a function defined in a file is reported with
-- its "@" source.
local T = require "testing"

local luahost = arg[-1]
local script = os.tmpname()
local output = os.tmpname()

local function runChild(body)
  local file = assert(io.open(script, "w"))
  file:write(body)
  file:close()
  -- The child leaves through os.exit, skipping the host's teardown on purpose: a leak checker in a
  -- sanitizer build must not turn that into a failure status.
  local ok, how, code = os.execute(string.format(
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 '%s' '%s' >/dev/null 2>&1", luahost, script))
  return ok, how, code
end

local function dataLines()
  local lines = {}
  local first = true
  for line in io.lines(output) do
    if not first then
      local fields = {}
      for field in (line .. "\t"):gmatch("([^\t]*)\t") do fields[#fields + 1] = field end
      lines[#lines + 1] = fields
    end
    first = false
  end
  return lines
end

local ok, how, code = runChild(string.format([[
local profiler = require "profiler"
profiler.start(%q)
local function inner() os.exit(3) end
local function outer() inner() end
outer()
error("os.exit returned")
]], output))
T.eq(ok, nil, "exit status is not success")
T.eq(how, "exit", "the child exited")
T.eq(code, 3, "the status given to os.exit")

local lines = dataLines()
T.eq(#lines, 4, "the first record, then the lines of the open calls")
local names, levels = {}, {}
for i, fields in ipairs(lines) do
  names[i], levels[i] = fields[3], fields[1]
end
T.same(names, {"profiler_init", "exit", "inner", "outer"}, "names")
T.same(levels, {"0", "2", "1", "0"}, "levels")
T.eq(lines[3][2], "@" .. script, "a file function's source")
T.eq(lines[3][4], "3", "inner is defined on line 3")
T.eq(lines[3][5], "4", "and called from line 4")

-- Without arguments os.exit still exits with success, and the profiler's lines are there.
ok, how, code = runChild(string.format([[
local profiler = require "profiler"
profiler.start(%q)
os.exit()
]], output))
T.eq(ok, true, "os.exit() succeeds")
T.eq(code, 0, "status 0")
T.eq(#dataLines(), 2, "the first record and the exit call")

os.remove(script)
os.remove(output)
