-- The packet codec against Lua 5.3's string.pack/string.unpack on a typical game message
-- (2 x I, h, d, a 20-byte string, 8 x i), in one state through luahost:
--
--   luahost bench/worldpacket/codec.lua [messages=1000000] [rounds=7]
--
-- Each round times every scenario once with the packet codec and once with string.pack, one right
-- after the other; the figure is the median of the per-round ratios (baseline time / codec time),
-- so above 1 means the codec is faster.
package.path = (arg[0]:match("^(.*)/") or ".") .. "/../lib/?.lua;" .. package.path
local bench = require "bench"
local WorldPacket = require "WorldPacket"

local messages = tonumber(arg[1]) or 1000000
local rounds = tonumber(arg[2]) or 7

local FORMAT = "I2hdsi8"
local LAYOUT = "<I4I4i2ds2i4i4i4i4i4i4i4i4"
local a, b, c, d, e = 123456, 654321, -42, 3.25, "twenty bytes here..."
assert(#e == 20)
local spack, sunpack = string.pack, string.unpack

-- Both sides must write the same bytes.
do
  local p = WorldPacket.new(1, 64)
  p:pack(FORMAT, a, b, c, d, e, 1, 2, 3, 4, 5, 6, 7, 8)
  assert(p:str() == spack(LAYOUT, a, b, c, d, e, 1, 2, 3, 4, 5, 6, 7, 8), "layouts differ")
end

local scenarios = {
  {
    name = "pack + unpack one message",
    codec = function(n)
      local p = WorldPacket.new(1, 64)
      for i = 1, n do
        p:reset(1)
        p:pack(FORMAT, a, b, c, d, e, i, 2, 3, 4, 5, 6, 7, 8)
        p:unpack(FORMAT)
      end
    end,
    baseline = function(n)
      for i = 1, n do
        local s = spack(LAYOUT, a, b, c, d, e, i, 2, 3, 4, 5, 6, 7, 8)
        sunpack(LAYOUT, s)
      end
    end,
  },
  {
    name = "pack one message",
    codec = function(n)
      local p = WorldPacket.new(1, 64)
      for i = 1, n do
        p:reset(1)
        p:pack(FORMAT, a, b, c, d, e, i, 2, 3, 4, 5, 6, 7, 8)
      end
    end,
    baseline = function(n)
      for i = 1, n do
        spack(LAYOUT, a, b, c, d, e, i, 2, 3, 4, 5, 6, 7, 8)
      end
    end,
  },
  {
    -- The packet has no rewind: every 1000 reads it is refilled from a packet of 1000 messages
    -- (a copy of 52 bytes per message, included in the time).
    name = "unpack one message",
    codec = function(n)
      local block = WorldPacket.new(1, 64 * 1000)
      for i = 1, 1000 do block:pack(FORMAT, a, b, c, d, e, i, 2, 3, 4, 5, 6, 7, 8) end
      local p = WorldPacket.new(1, 64 * 1000)
      for _ = 1, n // 1000 do
        p:reset(1)
        p:writePacketData(block)
        for _ = 1, 1000 do
          p:unpack(FORMAT)
        end
      end
    end,
    baseline = function(n)
      local s = spack(LAYOUT, a, b, c, d, e, 1, 2, 3, 4, 5, 6, 7, 8)
      for _ = 1, n do
        sunpack(LAYOUT, s)
      end
    end,
  },
  {
    name = "1000 messages into one packet",
    codec = function(n)
      local p = WorldPacket.new(1, 64 * 1000)
      for _ = 1, n // 1000 do
        p:reset(1)
        for i = 1, 1000 do
          p:pack(FORMAT, a, b, c, d, e, i, 2, 3, 4, 5, 6, 7, 8)
        end
      end
    end,
    baseline = function(n)
      for _ = 1, n // 1000 do
        local parts = {}
        for i = 1, 1000 do
          parts[i] = spack(LAYOUT, a, b, c, d, e, i, 2, 3, 4, 5, 6, 7, 8)
        end
        table.concat(parts)
      end
    end,
  },
}


print(string.format("%d messages per run, %d rounds", messages, rounds))
for _, scenario in ipairs(scenarios) do
  local times = {codec = {}, baseline = {}}
  for round = 1, rounds do
    for _, kind in ipairs(bench.turns({"codec", "baseline"}, round)) do
      times[kind][round] = bench.timed(scenario[kind], messages)
    end
  end
  print(string.format("%-32s codec %7.1f ns/msg  string.pack %7.1f ns/msg  median ratio %.2fx",
                      scenario.name, bench.median(times.codec) * 1e9 / messages,
                      bench.median(times.baseline) * 1e9 / messages, bench.medianRatio(times.baseline, times.codec)))
end
