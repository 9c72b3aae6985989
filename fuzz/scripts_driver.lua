-- The byte-coded interpreter of the script target: turns the fuzzer's bytes into calls on the
-- behaviour-tree, state-machine, ranked-set and table-helper modules, in the one state it runs in.
--
-- A program is a sequence of calls. A call's first byte picks a module function (below 96: constructors
-- and helpers) or a method (96 and above: the next byte picks an object made earlier, the one after it
-- one of the object's methods, metamethods included, as a script can reach them through getmetatable);
-- then a byte gives the argument count and the arguments follow. An argument is a kind byte and its
-- bytes: a constant (boundary numbers, names shared by every call so that states, events and nodes
-- meet), an object or table made earlier, a table of values, a short string or a number from the
-- program, nil, or a callback. A callback carries its body (a length byte, then that many bytes): when
-- the library calls it, the body gives its result value, then calls of its own, which may re-enter the
-- object that called it. Calls run under pcall: raising a script error is a fine answer to a bad call,
-- bringing the process down is not. Objects and tables the calls return, and the values the library
-- hands to callbacks, join the pool.

local program = ...
local source, position = program, 1  -- the bytes read now: the program, or a callback's body
local budget = 400  -- calls per program, callbacks included
local depth = 0

local function byte()
  local b = source:byte(position) or 0
  position = position + 1
  return b
end

local function finished()
  return position > #source or budget <= 0
end

-- The next `length` bytes.
local function take(length)
  local bytes = source:sub(position, position + length - 1)
  position = position + length
  return bytes
end

-- Functions of a table, sorted by name so that a program picks the same one on every run.
local function functionsOf(t)
  local list = {}
  if type(t) ~= "table" then return list end
  for name, f in pairs(t) do
    if type(name) == "string" and type(f) == "function" then list[#list + 1] = name end
  end
  table.sort(list)
  for i, name in ipairs(list) do list[i] = t[name] end
  return list
end

local functions = {}
for _, name in ipairs{"cbehavior", "cfsm", "skiplist_int_int", "skiplist_int_str"} do
  for _, f in ipairs(functionsOf(require(name))) do functions[#functions + 1] = f end
end
require("table_expand")
for _, name in ipairs{"new", "weakk", "weakv", "weakkv", "clear", "init_array_value", "count", "size"} do
  functions[#functions + 1] = table[name]
end

local constants = {
  0, 1, -1, 2, 3, 7, 100, 255, 65536, 2147483647, -2147483648, math.maxinteger, math.mininteger,
  0.5, -0.0, 1 / 0, -1 / 0, 0 / 0, 1e300, "", "a", "b", "idle", "run", "attack", "0", "10", true, false,
}

local pool = {}  -- objects and tables made so far
local function remember(v)
  local kind = type(v)
  if (kind == "userdata" or kind == "table") and #pool < 64 then pool[#pool + 1] = v end
end

local call

local function value(level)
  local kind = byte() % 8
  if kind == 0 then
    return constants[byte() % #constants + 1]
  elseif kind == 1 then
    return pool[byte() % (#pool + 1) + 1]  -- nil one time in #pool + 1
  elseif kind == 2 then
    local body = take(byte() % 64)
    return function(...)
      local arguments = table.pack(...)
      for i = 1, arguments.n do remember(arguments[i]) end
      if depth >= 6 then return nil end
      local outerSource, outerPosition = source, position
      source, position = body, 1
      depth = depth + 1
      local result = value(level + 1)
      while not finished() do call() end
      depth = depth - 1
      source, position = outerSource, outerPosition
      return result
    end
  elseif kind == 3 and level < 3 then
    local t = {}
    for i = 1, byte() % 5 do t[i] = value(level + 1) end
    if byte() % 2 == 1 then t[value(level + 1) or "k"] = value(level + 1) end
    return t
  elseif kind == 4 then
    return take(byte() % 16)
  elseif kind == 5 then
    local bytes = take(4)
    return (string.unpack("<i4", bytes .. string.rep("\0", 4 - #bytes)))
  elseif kind == 6 then
    return byte() - 128
  end
  return nil
end

function call()
  if finished() then return end
  budget = budget - 1
  local pick = byte()
  local f
  local arguments = {}
  local n = 0
  if pick < 96 or #pool == 0 then
    f = functions[pick % #functions + 1]
  else
    local object = pool[byte() % #pool + 1]
    local meta = getmetatable(object)
    local methods = type(meta) == "table" and functionsOf(type(meta.__index) == "table" and meta.__index or meta) or {}
    if type(meta) == "table" and meta.__index ~= meta then
      for _, m in ipairs(functionsOf(meta)) do methods[#methods + 1] = m end
    end
    if #methods == 0 then return end
    f = methods[byte() % #methods + 1]
    arguments[1] = object
    n = 1
  end
  for _ = 1, byte() % 6 do
    n = n + 1
    arguments[n] = value(0)
  end
  local results = table.pack(pcall(f, table.unpack(arguments, 1, n)))
  for i = 2, results.n do remember(results[i]) end
end

while not finished() do call() end
-- Objects left over are collected while the callbacks they hold can still run.
pool = {}
collectgarbage()
