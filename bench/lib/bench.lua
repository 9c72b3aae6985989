-- What the script benchmarks share: the median, the turns contenders take in interleaved rounds, a
-- timed run, and the median of per-round ratios with its report line. A benchmark script finds this
-- file through its own path:
--
--     package.path = (arg[0]:match("^(.*)/") or ".") .. "/../lib/?.lua;" .. package.path
--     local bench = require "bench"
--
-- Rounds are interleaved: every round runs each contender once, the order rotating from one round to
-- the next, so that a drift of the machine falls on all of them alike; a ratio is taken within a round.

local bench = {}

-- The median of a list of numbers (the mean of the two middle ones for an even count). The list is
-- left as it was.
function bench.median(values)
  local sorted = {table.unpack(values)}
  table.sort(sorted)
  local n = #sorted
  return n % 2 == 1 and sorted[(n + 1) // 2] or (sorted[n // 2] + sorted[n // 2 + 1]) / 2
end

-- The contenders in the order they run in round `round` (from 1): the list rotated by round - 1.
function bench.turns(contenders, round)
  local order = {}
  for k = 0, #contenders - 1 do
    order[#order + 1] = contenders[(round + k - 1) % #contenders + 1]
  end
  return order
end

-- Processor seconds of fn(...), after a full collection so that no earlier garbage is paid for here.
function bench.timed(fn, ...)
  collectgarbage()
  local start = os.clock()
  fn(...)
  return os.clock() - start
end

-- The median over rounds of numerators[r] / denominators[r].
function bench.medianRatio(numerators, denominators)
  local ratios = {}
  for r = 1, #numerators do ratios[r] = numerators[r] / denominators[r] end
  return bench.median(ratios)
end

-- Prints the line that states a ratio: what is compared, the median ratio, and over how many rounds.
function bench.ratioLine(what, ratio, rounds)
  print(string.format("%s: %.3f (median of %d per-round ratios)", what, ratio, rounds))
end

return bench
