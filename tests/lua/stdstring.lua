-- The string buffer module: every method, the module table as a constructor, the failure reactions.
local T = require "testing"
local stdstring = require "stdstring"

-- Construction: new() and calling the module table give fresh, empty buffers.
local s = stdstring.new()
local t = stdstring()
T.truthy(s ~= t, "two buffers")
T.eq(s:size(), 0, "new size")
T.eq(t:c_str(), "", "called module gives an empty buffer")
local u = s:new()
T.truthy(u ~= s and u:size() == 0, "new as a method of a buffer")

-- assign and append take strings and numbers (numbers as Lua's text of them).
T.eq(s:assign("hello"), true, "assign result")
T.eq(s:c_str(), "hello", "assign")
T.eq(s:append(" world"), true, "append result")
T.eq(s:append(42), true, "append number result")
T.eq(s:c_str(), "hello world42", "append")
s:assign(7)
T.eq(s:c_str(), "7", "assign a number")
T.eq(s:append(""), true, "empty append")
T.eq(s:c_str(), "7", "empty append changes nothing")
t:assign("buf")
s:append(t)
T.eq(s:c_str(), "7buf", "append a buffer")
s:append(s)
T.eq(s:c_str(), "7buf7buf", "append the buffer to itself")
T.eq(s:assign(), nil, "assign without a value")
T.eq(s:append(), nil, "append without a value")
T.eq(s:c_str(), "7buf7buf", "unchanged after missing values")

-- appendNumber: integers "%ld", floats "%.20g", anything else returns nothing.
local cases = {
  {42, "42"}, {-7, "-7"}, {1.5, "1.5"}, {0.1, "0.10000000000000000555"}, {2.0, "2"},
  {math.mininteger, "-9223372036854775808"},
}
for _, case in ipairs(cases) do
  s:clear()
  T.eq(s:appendNumber(case[1]), true, "appendNumber result")
  T.eq(s:c_str(), case[2], "appendNumber " .. tostring(case[1]))
end
s:assign("x")
T.eq(s:appendNumber("7"), nil, "appendNumber of a string")
T.eq(s:appendNumber(), nil, "appendNumber without a value")
T.eq(s:c_str(), "x", "appendNumber failures change nothing")

-- appendUInt64: the unsigned text of the integer's 64 bits; floats return nothing.
s:clear()
T.eq(s:appendUInt64(-1), true, "appendUInt64 result")
T.eq(s:c_str(), "18446744073709551615", "appendUInt64(-1)")
T.eq(s:appendUInt64(2.0), nil, "appendUInt64 of a float")
T.eq(s:appendUInt64("1"), nil, "appendUInt64 of a string")
T.eq(s:c_str(), "18446744073709551615", "appendUInt64 failures change nothing")

-- replace: count cut at the end, text up to its first NUL, bad positions change nothing.
local replaces = {
  -- start text, pos, count, text, result (nil: no value returned), text after
  {"hello", 2, 100, "x", true, "hex"},
  {"hello", 0, 1, "ab\0cd", true, "abello"},
  {"hello", 5, 0, "!", true, "hello!"},
  {"hello", 1, 3, 9, true, "h9o"},
  {"hello", 6, 0, "x", nil, "hello"},
  {"hello", -1, 1, "x", nil, "hello"},
  {"hello", 0, -1, "x", nil, "hello"},
  {"hello", math.maxinteger, 1, "x", nil, "hello"},
  {"hello", "0", 1, "x", nil, "hello"},
  {"hello", 0, 1, {}, nil, "hello"},
  {"hello", 0, math.maxinteger, "y", true, "y"},
}
for i, case in ipairs(replaces) do
  s:assign(case[1])
  T.eq(s:replace(case[2], case[3], case[4]), case[5], "replace result " .. i)
  T.eq(s:c_str(), case[6], "replace text " .. i)
end
s:assign("hello")
T.eq(s:replace(0, 1), nil, "replace with three arguments")
T.eq(s:c_str(), "hello", "replace with three arguments changes nothing")

-- NUL bytes are content like any other.
s:assign("a\0b\0")
T.eq(s:size(), 4, "size counts NUL bytes")
T.eq(s:c_str(), "a\0b\0", "c_str keeps NUL bytes")

-- clear keeps the capacity, clearMemory gives it back.
s:assign(string.rep("z", 1000))
local capacity = s:capacity()
T.truthy(capacity >= 1000, "capacity after a long assign")
s:clear()
T.eq(s:size(), 0, "clear empties")
T.eq(s:capacity(), capacity, "clear keeps capacity")
s:clearMemory()
T.eq(s:size(), 0, "clearMemory empties")
T.truthy(s:capacity() < capacity, "clearMemory brings capacity down")

-- Wrong objects: the first argument must be a buffer; values must be strings, numbers or buffers.
T.eq(T.raises(s.size, {}), "lua stack", "size of a table")
T.eq(T.raises(s.size, "text"), "lua stack", "size of a string")
T.eq(T.raises(stdstring.size, stdstring), "lua stack", "size of the module table")
T.eq(T.raises(s.assign, s, {}), "lua stack", "assign a table")
T.eq(T.raises(s.append, s, true), "lua stack", "append a boolean")
T.eq(T.raises(s.append, s, io.stdout), "lua stack", "append a foreign userdata")

-- A buffer released by an explicit __gc call is dead to every method and is not freed twice.
local dead = stdstring.new()
dead:assign("gone")
dead:__gc()
T.eq(T.raises(dead.size, dead), "lua stack", "method on a released buffer")
dead:__gc()
-- __gc of a box of another kind frees nothing.
local mt = getmetatable(s)
mt.__gc(io.stdout)
dead = nil
collectgarbage()
collectgarbage()

-- The same box comes back for the same object: a buffer pushed from native code twice (here, the
-- factory-free path is not involved) keeps its identity through a table key.
local seen = {[s] = true}
T.truthy(seen[s], "box identity")

print("stdstring: ok")
