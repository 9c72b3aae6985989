-- The leaderboard: a ranked set (skiplist_int_int) keyed by the negated score, so that rank 1 is the
-- highest score; equal scores rank by user id, as the saved table's ORDER BY score DESC, user_id does.
local skiplist = require "skiplist_int_int"

local board = {}

local set = skiplist.new()
local scores = {}  -- user id -> score on the board

function board.set(user_id, score)
  local old = scores[user_id]
  if old == score then return end
  if old then set:delete(-old, user_id) end
  set:insert(-score, user_id)
  scores[user_id] = score
end

function board.score(user_id) return scores[user_id] end

-- The caller's rank (0 when not on the board) and the top n as {user_id, score} pairs.
function board.top(n, user_id)
  local top = {}
  for i, id in ipairs(set:get_rank_range(1, n)) do top[i] = {id, scores[id]} end
  local rank = 0
  if scores[user_id] then rank = set:get_rank(-scores[user_id], user_id) or 0 end
  return top, rank
end

return board
