-- Persistence: the players table in MariaDB, through the db binding. Rows are loaded at login and
-- written back in batches (login, every minute, logout, shutdown), one statement per batch.
local arena = require "arena"
local stdstring = require "stdstring"

local store = {}

local db
local sql = stdstring()
local BATCH = 500

local function execute(text)
  sql:assign(text)
  return db:execute(sql)
end

function store.init()
  db = arena.db()
  assert(db, "no database connection")
  assert(execute([[CREATE TABLE IF NOT EXISTS players (
      user_id BIGINT UNSIGNED PRIMARY KEY, name VARCHAR(64) NOT NULL, score INT NOT NULL DEFAULT 0,
      kills INT NOT NULL DEFAULT 0, deaths INT NOT NULL DEFAULT 0, x FLOAT NOT NULL DEFAULT 0,
      y FLOAT NOT NULL DEFAULT 0, item INT NOT NULL DEFAULT 1, last_seen DATETIME NULL)]]),
    "cannot create the players table")
end

-- Every saved (user_id, score), for the leaderboard at start.
function store.each_score(f)
  sql:assign("SELECT user_id, score FROM players")
  local r = db:query(sql)
  if not r then return end
  for _ = 1, r:rowCount() do
    f(r:getInt64(0), r:getInt(1))
    r:nextRow()
  end
  r:release()
end

-- The saved rows of the users (an array of ids), in one query: user id -> row; new users have none.
-- nil when the query failed.
function store.load(user_ids)
  sql:assign("SELECT user_id, name, score, kills, deaths, x, y, item FROM players WHERE user_id IN ("
    .. table.concat(user_ids, ",") .. ")")
  local r = db:query(sql)
  if not r then return nil end
  local rows = {}
  for _ = 1, r:rowCount() do
    rows[r:getInt64(0)] = {name = r:getString(1), score = r:getInt(2), kills = r:getInt(3), deaths = r:getInt(4),
                           x = r:getFloat(5), y = r:getFloat(6), item = r:getInt(7)}
    r:nextRow()
  end
  r:release()
  return rows
end

local ebuf = stdstring()
local function escape(text)
  return db:escape(text, ebuf) or ""  -- the connection's own escaping; nothing for the empty text
end

-- Writes the players (an array) in batches; the number of rows written, false on a failed batch.
function store.save(players)
  local ok = true
  for first = 1, #players, BATCH do
    local values = {}
    for i = first, math.min(#players, first + BATCH - 1) do
      local p = players[i]
      values[#values + 1] = string.format("(%d,'%s',%d,%d,%d,%.2f,%.2f,%d,NOW())", p.user_id, escape(p.name),
        p.score, p.kills, p.deaths, p.x, p.y, p.item)
    end
    ok = execute("INSERT INTO players (user_id, name, score, kills, deaths, x, y, item, last_seen) VALUES "
      .. table.concat(values, ",")
      .. " ON DUPLICATE KEY UPDATE name = VALUES(name), score = VALUES(score), kills = VALUES(kills),"
      .. " deaths = VALUES(deaths), x = VALUES(x), y = VALUES(y), item = VALUES(item),"
      .. " last_seen = VALUES(last_seen)") and ok
  end
  return ok
end

return store
