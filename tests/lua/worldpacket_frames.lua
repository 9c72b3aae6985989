-- Packets inside packets and the string readers: writePacket/readPacket frames, writePacketData,
-- readStdString, readBigString and writeBuff, with their lenient and logged failures.
local T = require "testing"
local WorldPacket = require "WorldPacket"
local stdstring = require "stdstring"

local function fromHex(hex)
  return (hex:gsub("(%x%x) ?", function(h) return string.char(tonumber(h, 16)) end))
end

local function raw(hex)
  local p = WorldPacket.new(0x31, 0)
  p:writeBuff(fromHex(hex))
  return p
end

-- writePacket: uint32 size + 2, uint16 opcode, the bytes from 0 to size whatever the positions.
do
  local outer = WorldPacket.new(1)
  outer:writePacket(WorldPacket.new(0x12))
  T.eq(T.hex(outer:str()), "02 00 00 00 12 00", "frame of an empty packet")
  local inner = WorldPacket.new(0x0304)
  inner:pack("bh", 1, 2)
  inner:unpack("b")
  outer:writePacket(inner)
  T.eq(T.hex(outer:str()), "02 00 00 00 12 00 05 00 00 00 04 03 01 02 00", "frame with bytes")
  outer:writePacketData(inner)
  T.eq(T.hex(outer:str():sub(16)), "01 02 00", "writePacketData appends the bytes only")

  -- A packet framed into itself carries its bytes from before the call.
  local self = WorldPacket.new(9)
  self:pack("b", 7)
  self:writePacket(self)
  T.eq(T.hex(self:str()), "07 03 00 00 00 09 00 07", "writePacket into itself")
  self:writePacketData(self)
  T.eq(T.hex(self:str()), "07 03 00 00 00 09 00 07 07 03 00 00 00 09 00 07", "writePacketData into itself")

  T.eq(T.raises(outer.writePacket, outer), "lua stack", "writePacket without a second packet")
  T.eq(T.raises(outer.writePacketData, outer, {}), "lua stack", "writePacketData of a table")
  T.eq(T.raises(outer.readPacket, outer, "x"), "lua stack", "readPacket into a string")
end

-- readPacket round trip, then its lenient cases: (bytes, rpos after, target size, target opcode);
-- a nil target size means the target is untouched.
do
  local outer = WorldPacket.new(1)
  local a, b = WorldPacket.new(0x10), WorldPacket.new(0x20)
  a:pack("i", 42)
  b:pack("s", "second")
  outer:writePacket(a)
  outer:writePacket(b)
  local target = WorldPacket.new(0)
  outer:readPacket(target)
  T.eq(target:getOpcode(), 0x10, "first frame opcode")
  T.eq(target:unpack("i"), 42, "first frame content")
  outer:readPacket(target)
  T.eq(target:getOpcode(), 0x20, "second frame opcode")
  T.eq(target:unpack("s"), "second", "second frame content")
  T.eq(target:rpos(), target:size(), "second frame read through")
  T.eq(outer:rpos(), outer:size(), "outer read through")
end

local readPacketCases = {
  {"01 02", 4, nil},
  {"01 00 00 00 AA BB", 4, nil},
  {"00 00 60 09 AA BB", 4, nil},                  -- 157,286,400
  {"02 00 00 00 34 12", 6, 0, 0x1234},
  {"02 00 00 00 34", 6, 0, 0},                     -- opcode past the end reads 0
  {"05 00 00 00 07 00 AA BB CC", 9, 3, 7, "AA BB CC"},
  {"05 00 00 00 07 00 AA BB", 9, 3, 7, "00 00 00"},  -- short body reads as zeros
}
for i, case in ipairs(readPacketCases) do
  local p = raw(case[1])
  local target = WorldPacket.new(0x77)
  target:pack("b", 1)
  p:readPacket(target)
  T.eq(p:rpos(), case[2], "readPacket rpos " .. i)
  if case[3] == nil then
    T.eq(T.hex(target:str()), "01", "readPacket leaves the target " .. i)
    T.eq(target:getOpcode(), 0x77, "readPacket keeps the target opcode " .. i)
  else
    T.eq(target:size(), case[3], "readPacket target size " .. i)
    T.eq(target:getOpcode(), case[4], "readPacket target opcode " .. i)
    T.eq(target:rpos(), 0, "readPacket target rpos " .. i)
    if case[5] then T.eq(T.hex(target:str()), case[5], "readPacket target bytes " .. i) end
  end
end
do
  -- A frame read into its own packet leaves it holding the frame.
  local p = raw("05 00 00 00 07 00 AA BB CC")
  p:readPacket(p)
  T.eq(T.hex(p:str()), "AA BB CC", "readPacket into itself")
  T.eq(p:getOpcode(), 7, "readPacket into itself opcode")
end

-- readStdString: uint16 length, lenient.
local readStdCases = {
  -- bytes, rpos after, text
  {"03 00 61 62 63", 5, "abc"},
  {"00 00", 2, ""},
  {"01", 2, ""},
  {"03 00 61", 5, "\0\0\0"},
}
for i, case in ipairs(readStdCases) do
  local p = raw(case[1])
  local s = stdstring.new()
  s:assign("old")
  p:readStdString(s)
  T.eq(p:rpos(), case[2], "readStdString rpos " .. i)
  T.eq(s:c_str(), case[3], "readStdString text " .. i)
end

-- readBigString: uint32 length; failures logged, s empty, rpos unchanged.
local readBigCases = {
  {"03 00 00 00 61 62 63", 7, "abc"},
  {"03 00 00 00 61 62", 0, ""},
  {"03 00", 0, ""},
  {"01 00 50 00 61", 0, ""},                       -- 5,242,881: invalid length
}
for i, case in ipairs(readBigCases) do
  local p = raw(case[1])
  local s = stdstring.new()
  s:assign("old")
  p:readBigString(s)
  T.eq(p:rpos(), case[2], "readBigString rpos " .. i)
  T.eq(s:c_str(), case[3], "readBigString text " .. i)
end
do
  local big = stdstring.new()
  big:assign(string.rep("b", 0x500000))
  local p = WorldPacket.new(1)
  p:pack("S", big)
  local s = stdstring.new()
  p:readBigString(s)
  T.eq(s:size(), 0x500000, "the largest big string reads")
  local q = raw("00 00 00 00")
  T.eq(T.raises(q.readStdString, q), "lua stack", "readStdString without a buffer")
  T.eq(T.raises(q.readBigString, q, "text"), "lua stack", "readBigString into a string")
end

-- writeBuff: the bytes of a string (numbers as text); nothing for empty or non-string values.
do
  local p = WorldPacket.new(1)
  p:writeBuff("ab")
  p:writeBuff(7)
  p:writeBuff("")
  p:writeBuff({})
  p:writeBuff()
  T.eq(p:str(), "ab7", "writeBuff")
  T.eq(p:wpos(), 3, "writeBuff moves wpos")
end

print("worldpacket frames: ok")
