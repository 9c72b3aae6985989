-- The packet codec seen from scripts: exact bytes of pack and put, round trips through unpack at the
-- boundary values of every code, and the failure reactions (script error "lua stack", read position
-- kept by a failing unpack, values appended before a failing pack item kept).
local T = require "testing"
local WorldPacket = require "WorldPacket"
local stdstring = require "stdstring"
local luahost = require "luahost"

local function buffer(text)
  local s = stdstring.new()
  s:assign(text)
  return s
end

local function packed(format, ...)
  local p = WorldPacket.new(0x31, 0)
  p:pack(format, ...)
  return p
end

-- pack: format, values, expected bytes.
local packCases = {
  {"b", {-1}, "FF"},
  {"b", {true}, "01"},
  {"b", {false}, "00"},
  {"b", {2.5}, "00"},
  {"b", {2.0}, "02"},
  {"B", {255}, "FF"},
  {"B", {256}, "00"},
  {"h", {-2}, "FE FF"},
  {"H", {0x1234}, "34 12"},
  {"i", {1}, "01 00 00 00"},
  {"I", {-1}, "FF FF FF FF"},
  {"i", {0x1FFFFFFFF}, "FF FF FF FF"},
  {"l", {-1}, "FF FF FF FF FF FF FF FF"},
  {"L", {0x0102030405060708}, "08 07 06 05 04 03 02 01"},
  {"f", {1.5}, "00 00 C0 3F"},
  {"f", {1}, "00 00 80 3F"},
  {"f", {0.1}, "CD CC CC 3D"},
  {"d", {1.5}, "00 00 00 00 00 00 F8 3F"},
  {"d", {-math.huge}, "00 00 00 00 00 00 F0 FF"},
  {"s", {"ab"}, "02 00 61 62"},
  {"s", {""}, "00 00"},
  {"s", {12}, "02 00 31 32"},
  {"s", {buffer("a\0b")}, "03 00 61 00 62"},
  {"M", {"ab"}, "02 00 61 62"},
  {"S", {buffer("xyz")}, "03 00 00 00 78 79 7A"},
  {"t", {{}}, "01 00 00 00 90"},
  {"t", {{1, 2}}, "03 00 00 00 92 01 02"},
  {"t", {{a = 1}}, "04 00 00 00 81 A1 61 01"},
  {"t", {{1.5}}, "0A 00 00 00 91 CB 3F F8 00 00 00 00 00 00"},
  {"i3", {1, 2, 3}, "01 00 00 00 02 00 00 00 03 00 00 00"},
  {"i0", {7}, "07 00 00 00"},
  {"b2 h", {1, 2, 3}, "01 02 03 00"},
  {" ,b, ", {1}, "01"},
  {"b 999999999999", {5}, "05"},
  {"", {}, ""},
}
for _, case in ipairs(packCases) do
  local p = packed(case[1], table.unpack(case[2]))
  T.eq(T.hex(p:str()), case[3], "pack " .. case[1])
  T.eq(p:wpos(), p:size(), "wpos after pack " .. case[1])
end

-- The spec's own examples.
do
  local p = packed("i3", 1, 2, 3)
  T.eq(p:size(), 12, "i3 size")
  local a, b, c = p:unpack("i3")
  T.same({a, b, c}, {1, 2, 3}, "unpack i3")
  T.eq(p:rpos(), 12, "rpos after i3")
  p = packed("I", -1)
  T.eq(p:unpack("I"), 4294967295, "unpack I")
  p = packed("I", -1)
  T.eq(p:unpack("i"), -1, "unpack i")
end

-- Round trips at the boundaries of every code.
local roundTrips = {
  b = {-128, -1, 0, 127}, B = {0, 1, 255}, h = {-32768, 0, 32767}, H = {0, 65535},
  i = {-2147483648, 0, 2147483647}, I = {0, 4294967295},
  l = {math.mininteger, -1, 0, math.maxinteger}, L = {math.mininteger, math.maxinteger},
  f = {0.0, 1.5, -2.25, 3.4028234663852886e38, 1.401298464324817e-45}, d = {0.0, math.pi, -1e308, 1.7976931348623157e308, 5e-324},
  s = {"", "x", "a\0b", string.rep("q", 65535)},
}
for code, values in pairs(roundTrips) do
  local p = WorldPacket.new(1, 0)
  p:pack(code .. #values, table.unpack(values))
  local got = table.pack(p:unpack(code .. #values))
  T.eq(got.n, #values, "count of " .. code)
  for i, v in ipairs(values) do
    T.eq(got[i], v, "round trip " .. code .. " #" .. i)
    T.eq(math.type(got[i]), math.type(v), "number kind " .. code .. " #" .. i)
  end
  T.eq(p:rpos(), p:size(), "rpos at the end for " .. code)
end

-- f is rounded to single precision: 0.1 comes back as the nearest float.
T.eq(packed("f", 0.1):unpack("f"), string.unpack("<f", string.pack("<f", 0.1)), "f rounding")

-- Several codes in one format; unpack reads from the read position on.
do
  local p = packed("I2hdsi8", 7, 8, -3, 0.5, "twenty bytes here...", 1, 2, 3, 4, 5, 6, 7, 8)
  local values = table.pack(p:unpack("I2hdsi8"))
  T.same(values, {7, 8, -3, 0.5, "twenty bytes here...", 1, 2, 3, 4, 5, 6, 7, 8, n = 13}, "game message")
  p = packed("bbb", 1, 2, 3)
  T.eq(p:unpack("b"), 1, "first read")
  T.eq(p:unpack("b"), 2, "second read continues")
  T.eq(p:rpos(), 2, "rpos after two reads")
end

-- More than 150 values from one unpack: the stack grows.
do
  local values = {}
  for i = 1, 1000 do values[i] = i end
  local p = packed("i1000", table.unpack(values))
  local got = table.pack(p:unpack("i1000"))
  T.eq(got.n, 1000, "1000 values")
  T.eq(got[1000], 1000, "last of 1000")
  p = packed("b", 1)
  p:pack("s", "")
  for _ = 1, 3 do p:pack("s", "") end
  T.eq(select("#", p:unpack("b s4")), 5, "separators between codes")
end

-- put: the bytes pack would write, patched at the offset of an 8-byte packet of zeros.
local putCases = {
  -- offset, code, value, packet after
  {0, "b", -1, "FF 00 00 00 00 00 00 00"},
  {7, "B", true, "00 00 00 00 00 00 00 01"},
  {nil, "B", 0xAB, "AB 00 00 00 00 00 00 00"},
  {1, "h", -2, "00 FE FF 00 00 00 00 00"},
  {6, "H", 0x1234, "00 00 00 00 00 00 34 12"},
  {4, "i", "7", "00 00 00 00 07 00 00 00"},
  {4, "I", 0x11223344, "00 00 00 00 44 33 22 11"},
  {0, "l", -2, "FE FF FF FF FF FF FF FF"},
  {0, "L", 0x0102030405060708, "08 07 06 05 04 03 02 01"},
  {0, "i", {}, "00 00 00 00 00 00 00 00"},
  {0, "i", 2.5, "00 00 00 00 00 00 00 00"},
  {4, "f", 1.5, "00 00 00 00 00 00 C0 3F"},
  {0, "d", 1.5, "00 00 00 00 00 00 F8 3F"},
  {0, " ", 99, "00 00 00 00 00 00 00 00"},
}
for i, case in ipairs(putCases) do
  local p = packed("I2", 0, 0)
  p:unpack("b")
  p:put(case[1], case[2], case[3])
  T.eq(T.hex(p:str()), case[4], "put " .. i)
  T.eq(p:rpos() * 10 + p:wpos(), 18, "positions after put " .. i)
end
do
  local p = packed("I2", 0, 5)
  T.eq(T.raises(p.put, p, 5, "I", 1), "lua stack", "put at size - 3")
  T.eq(T.raises(p.put, p, 8, "b", 1), "lua stack", "put at size")
  T.eq(T.raises(p.put, p, 0, "II", 1), "lua stack", "put with two codes")
  T.eq(T.raises(p.put, p, 0, "x", 1), "lua stack", "put with an unknown code")
  T.eq(T.raises(p.put, p, -4, "b", 1), "lua stack", "put at an offset that wraps")
  T.eq(T.hex(p:str()), "00 00 00 00 05 00 00 00", "failed puts write nothing")
  p:put(4, "I", 6)
  T.eq(p:unpack("I2"), 0, "put at size - 4 succeeds")
end

-- pack failures: a script error; values appended before the failing item stay.
local packFailures = {
  {"bb", {1, "7"}, "01"},
  {"bb", {1, nil}, "01"},
  {"bx", {1, 2}, "01"},
  {"s", {string.rep("z", 65536)}, ""},
  {"s", {buffer(string.rep("z", 65536))}, ""},
  {"s", {io.stdout}, ""},
  {"S", {"plain"}, ""},
  {"S", {buffer(string.rep("z", 0x500001))}, ""},
  {"t", {"table?"}, ""},
  -- f and d take the engine's own number check
  {"bd", {1, "x"}, "01", "bad argument #4 to '?' (number expected, got string)"},
  {"f", {{}}, "", "bad argument #3 to '?' (number expected, got table)"},
}
for _, case in ipairs(packFailures) do
  local p = WorldPacket.new(0x31, 0)
  T.eq(T.raises(p.pack, p, case[1], table.unpack(case[2], 1, 2)), case[4] or "lua stack", "pack failure " .. case[1])
  T.eq(T.hex(p:str()), case[3], "kept after failing " .. case[1])
end
do
  local p = packed("S", buffer(string.rep("z", 0x500000)))
  T.eq(p:size(), 4 + 0x500000, "the largest big string")
end

-- unpack failures: a script error, read position unchanged.
local unpackFailures = {
  -- bytes written, format to read
  {"01 02", "bi"},
  {"01 02", "h2"},
  {"00 00 80", "f"},
  {"00 00 00 00 00 00 F0", "d"},
  {"00 00 C0 7F", "f"},        -- NaN
  {"00 00 80 7F", "f"},        -- infinity
  {"00 00 00 00 00 00 F0 FF", "d"},
  {"03 00 61 62", "s"},
  {"03 00 61 62", "M"},
  {"01", "s"},
  {"05 00 00 00 61", "S"},
  {"05 00 00 00 61", "t"},
  {"01 00 00 00 C1", "t"},     -- not MessagePack
  {"01 00 00 00 05", "t"},     -- MessagePack, not a table
  {"02 00 00 00 90 90", "t"},  -- two values
  {"01", "x"},
  {"01", "b?"},
}
local function fromHex(hex)
  return (hex:gsub("(%x%x) ?", function(h) return string.char(tonumber(h, 16)) end))
end
for _, case in ipairs(unpackFailures) do
  local p = WorldPacket.new(0x31, 0)
  p:writeBuff(fromHex(case[1]))
  T.eq(T.raises(p.unpack, p, case[2]), "lua stack", "unpack failure " .. case[2] .. " of " .. case[1])
  T.eq(p:rpos(), 0, "rpos after failing " .. case[2])
end
T.eq(T.raises(WorldPacket.new(1).unpack, WorldPacket.new(1), ""), "lua stack", "unpack of an empty packet")
do
  local p = packed("f", 0 / 0)
  T.eq(p:size(), 4, "packing NaN succeeds")
  T.eq(T.raises(p.unpack, p, "f"), "lua stack", "unpacking NaN fails")
  local q = packed("b", 1)
  q:unpack("b")
  T.eq(T.raises(q.unpack, q, "b"), "lua stack", "read past the end after a read")
  T.eq(q:rpos(), 1, "rpos kept after the failure")
end

-- Wrong first arguments.
T.eq(T.raises(WorldPacket.new(1).size, {}), "lua stack", "size of a table")
T.eq(T.raises(WorldPacket.new(1).size, stdstring.new()), "lua stack", "size of a string buffer")
T.eq(T.raises(WorldPacket.new(1).capacity), "lua stack", "capacity without arguments")

-- M and S with and without the thread's string factory.
do
  local p = packed("M", "abc")
  p:pack("S", buffer("big"))
  local m, s = p:unpack("MS")
  T.eq(stdstring.size(m), 3, "M gives a string buffer with the factory")
  T.eq(m:c_str(), "abc", "M content")
  T.eq(s:c_str(), "big", "S content")

  luahost.set_string_factory(nil)
  p = packed("M", "abc")
  p:pack("S", buffer("big"))
  m, s = p:unpack("MS")
  T.eq(m, "abc", "M gives a string without a factory")
  T.eq(s, "big", "S gives a string without a factory")

  local calls = 0
  luahost.set_string_factory(function() calls = calls + 1; return stdstring.new() end)
  p = packed("M2", "a", "b")
  local a, b = p:unpack("M2")
  T.eq(calls, 2, "the factory runs once per item")
  T.truthy(a ~= b, "one buffer per item")

  luahost.set_string_factory(function() error("factory down") end)
  p = packed("M", "abc")
  T.eq(p:unpack("M"), "abc", "a failing factory gives a string")

  luahost.set_string_factory(function() return "not a buffer" end)
  p = packed("M", "abc")
  T.eq(T.raises(p.unpack, p, "M"), "lua stack", "a factory giving no buffer")
  T.eq(p:rpos(), 0, "rpos kept when the factory gives no buffer")

  -- A factory that empties the packet it is called for: the bytes are gone, the item fails safely.
  p = packed("M", "abc")
  luahost.set_string_factory(function() p:clearMemory(); return stdstring.new() end)
  T.eq(T.raises(p.unpack, p, "M"), "lua stack", "factory that clears the packet")
  T.eq(p:size(), 0, "packet cleared by the factory")

  luahost.set_string_factory(stdstring.new)
  T.truthy(T.raises(luahost.set_string_factory, 5):find("function or nil expected", 1, true),
           "factory must be a function")
end

-- The small methods.
do
  local p = WorldPacket.new(0x12345, 100)
  T.eq(p:getOpcode(), 0x2345, "opcode keeps 16 bits")
  T.truthy(p:capacity() >= 100, "reserved capacity")
  p:setOpcode(7)
  T.eq(p:getOpcode(), 7, "setOpcode")
  p:setOpcode("x")
  T.eq(p:getOpcode(), 0, "setOpcode of a non-number")
  p:pack("i", 1)
  local capacity = p:capacity()
  p:reset(9)
  T.eq(p:size() + p:rpos() + p:wpos(), 0, "reset clears")
  T.eq(p:getOpcode(), 9, "reset sets the opcode")
  T.eq(p:capacity(), capacity, "reset keeps capacity")
  p:reset()
  T.eq(p:getOpcode(), 0, "reset defaults the opcode to 0")
  p:pack("i", 1)
  p:init(4)
  T.eq(p:size(), 0, "init clears")
  T.eq(p:getOpcode(), 4, "init sets the opcode")
  T.eq(T.raises(p.init, p), "lua stack", "init needs the opcode")
  p:pack("i", 1)
  p:clearMemory()
  T.eq(p:capacity(), 0, "clearMemory releases storage")
  T.eq(p:getOpcode(), 4, "clearMemory keeps the opcode")
  T.eq(WorldPacket.new():capacity(), 0, "new without a reservation")
end

-- Two packets unpacked to the same bytes compare equal under str whatever their read positions.
do
  local a, b = packed("i2", 1, 2), packed("i2", 1, 2)
  a:unpack("i")
  T.eq(a:str(), b:str(), "str ignores positions")
end

print("worldpacket codec: ok")
