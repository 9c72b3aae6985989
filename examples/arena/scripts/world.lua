-- The arena's world: players, NPCs, interest, leaderboard, chat, persistence and admin requests, run
-- by the server's world thread (server/World.h lists the handlers this file returns).
local arena = require "arena"
local WorldPacket = require "WorldPacket"
local profiler = require "profiler"
local P = require "protocol"
local grid = require "grid"
local session = require "session"
local npc = require "npc"
local store = require "store"
local board = require "leaderboard"

local config
local items = {}          -- item id -> template
local players = {}        -- conn -> player (in the world)
local online = {}         -- user id -> conn
local tick = 0
local next_save_ms = 0
local shutting_down = false
local out = WorldPacket.new(0, 1024)   -- reused for every message built in a tick
local HIT_POINTS = 100
local HIT_SCORE, KILL_SCORE = 1, 10

-- One line per record: control bytes a client sent (a name, a chat line) become spaces.
local function log(name, fmt, ...) arena.log(name, (string.format(fmt, ...):gsub("%c", " "))) end

local function send(opcode, format, ...)
  out:init(opcode)
  if format then out:pack(format, ...) end
  return out
end

-- ---------------------------------------------------------------------------------------------
-- Players
-- ---------------------------------------------------------------------------------------------

local function respawn(p)
  p.hp, p.alive = HIT_POINTS, true
  grid.place(p, grid.clamp(math.random() * config.world_size), grid.clamp(math.random() * config.world_size), p.id)
end

-- A player carries every saved field under its column name; admin sessions are not players.
local function save_players(list)
  local rows = {}
  for _, p in ipairs(list) do
    if not p.admin then rows[#rows + 1] = p end
  end
  if #rows > 0 and not store.save(rows) then log("error", "saving %d players failed", #rows) end
end

local function add_score(p, amount)
  p.score = p.score + amount
  board.set(p.user_id, p.score)
end

local hooks = {}

-- Logins wait for the end of the tick, when one query loads every player who logged in during it.
local pending_logins = {}

function hooks.login(s, info)
  if info.admin then
    s.player = {id = s.conn, user_id = info.user_id, name = info.name, admin = true, score = 0}
    arena.send(send(P.LOGIN_OK, "Liff", info.user_id, 0, 0, 0), s.conn)
    return
  end
  pending_logins[#pending_logins + 1] = {s, info}
end

local function complete_logins()
  local ids = {}
  for i, pending in ipairs(pending_logins) do ids[i] = pending[2].user_id end
  local rows = store.load(ids)
  if not rows then
    -- Without its saved row a player would start from nothing and overwrite it: refuse the logins.
    for _, pending in ipairs(pending_logins) do pending[1].task:changeState("leaving", "load failed") end
    pending_logins = {}
    return
  end
  local new_players = {}
  for _, pending in ipairs(pending_logins) do
    local s, info = pending[1], pending[2]
    if session.state(s) == "authenticated" then
      local row = rows[info.user_id]
      local p = {id = s.conn, user_id = info.user_id, name = info.name, score = 0, kills = 0, deaths = 0,
                 x = math.random() * config.world_size, y = math.random() * config.world_size, item = 1,
                 next_attack_ms = 0}
      if row then
        for k, v in pairs(row) do p[k] = v end
        p.name = info.name
      else
        new_players[#new_players + 1] = p
      end
      s.player = p
      online[p.user_id] = s.conn
      board.set(p.user_id, p.score)
      arena.send(send(P.LOGIN_OK, "Liff", p.user_id, p.score, p.x, p.y), s.conn)
      log("login", "login user=%d conn=%d name=%s", p.user_id, s.conn, p.name)
    end
  end
  save_players(new_players)
  pending_logins = {}
end

function hooks.enter(s)
  local p = s.player
  if p.admin then return end
  players[s.conn] = p
  p.hp, p.alive = HIT_POINTS, true
  grid.place(p, grid.clamp(p.x), grid.clamp(p.y), s.conn)
end

function hooks.leave(s, reason)
  local p = s.player
  if not p or p.admin then return end
  players[s.conn] = nil
  grid.remove(p, s.conn)
  if online[p.user_id] == s.conn then online[p.user_id] = nil end
  if shutting_down then
    reason = "shutdown"  -- saved already, with everybody else
  else
    save_players({p})
  end
  log("logout", "logout user=%d conn=%d reason=%s score=%d", p.user_id, s.conn, reason, p.score)
end

function hooks.finish(s) arena.disconnect(s.conn) end

-- ---------------------------------------------------------------------------------------------
-- Combat
-- ---------------------------------------------------------------------------------------------

local world_for_npcs = {
  place = function(e, x, y) grid.place(e, grid.clamp(x), grid.clamp(y)) end,
  player = function(conn) return players[conn] end,
  nearest_player = function(x, y, r) return grid.nearest_player(players, x, y, r) end,
  hit_player = function(n, p, damage)
    p.hp = p.hp - damage
    arena.send(send(P.ATTACKED, "IIi", n.id, p.id, math.max(p.hp, 0)), grid.viewers(p.cell))
    if p.hp <= 0 then
      p.deaths = p.deaths + 1
      arena.send(send(P.KILLED, "II", n.id, p.id), grid.viewers(p.cell))
      log("kill", "npc=%d killed user=%d", n.id, p.user_id)
      n.target = nil
      respawn(p)
    end
  end,
}

local function attack(p, target_id, now_ms)
  local n = npc.get(target_id)
  local item = items[p.item] or items[1]
  if not n or now_ms < p.next_attack_ms then return end
  local dx, dy = n.x - p.x, n.y - p.y
  if dx * dx + dy * dy > (item.range + 1) ^ 2 then return end
  p.next_attack_ms = now_ms + item.cooldown_ms
  add_score(p, HIT_SCORE)
  local killed = npc.damage(n, item.damage)
  arena.send(send(P.ATTACKED, "IIi", p.id, n.id, killed and 0 or n.hp), grid.viewers(n.cell))
  if killed then
    p.kills = p.kills + 1
    add_score(p, KILL_SCORE)
    arena.send(send(P.KILLED, "II", p.id, n.id), grid.viewers(n.cell))
    log("kill", "user=%d killed npc=%d score=%d", p.user_id, n.id, p.score)
  end
end

-- ---------------------------------------------------------------------------------------------
-- Requests
-- ---------------------------------------------------------------------------------------------

local function leaderboard(p)
  local top, rank = board.top(10, p.user_id)
  out:init(P.LEADERS)
  out:pack("iiB", rank, p.score, #top)
  for _, entry in ipairs(top) do out:pack("Li", entry[1], entry[2]) end
  arena.send(out, p.id)
end

local function json(t)
  local parts = {}
  for k, v in pairs(t) do parts[#parts + 1] = string.format("%q:%s", k, tostring(v)) end
  table.sort(parts)
  return "{" .. table.concat(parts, ",") .. "}"
end

local function admin(p, command)
  local reply
  if command == "stats" or command == "stats_reset" then
    local s = arena.tick_stats(command == "stats_reset")
    s.players, s.npcs, s.tick = 0, config.npcs, tick
    for _ in pairs(players) do s.players = s.players + 1 end
    reply = json(s)
  elseif command == "profiler_on" then
    reply = json({profiler = profiler.start("arena_profile_%s.txt") and 1 or 0})
  elseif command == "profiler_off" then
    reply = json({profiler = profiler.stop() and 0 or -1})
  else
    reply = json({error = string.format("%q", "unknown command")})
  end
  arena.send(send(P.ADMIN_REPLY, "s", reply), p.id)
end

local handlers = {
  [P.MOVE] = function(p, packet)
    local x, y = packet:unpack("ff")
    if x ~= x or y ~= y then return end  -- NaN
    grid.place(p, grid.clamp(x), grid.clamp(y), p.id)
  end,
  [P.ATTACK] = function(p, packet) attack(p, packet:unpack("I"), arena.now_ms()) end,
  [P.CHAT] = function(p, packet)
    local text = packet:unpack("s")
    arena.send(send(P.CHAT_LINE, "Ls", p.user_id, text), grid.viewers(p.cell))
    log("chat", "user=%d %s", p.user_id, text)
  end,
  [P.LEADERBOARD] = function(p) leaderboard(p) end,
  [P.ADMIN] = function(p, packet)
    if p.admin then admin(p, packet:unpack("s")) end
  end,
}

-- ---------------------------------------------------------------------------------------------
-- Handlers of the server
-- ---------------------------------------------------------------------------------------------

local W = {}

function W.on_start(settings)
  config = settings
  for _, item in ipairs(arena.items()) do items[item.id] = item end
  assert(items[1], "items.dbc has no item 1")
  store.init()
  store.each_score(board.set)
  grid.init(config.world_size, config.cell_size)
  session.init(config, hooks)
  npc.init(config.npcs, P.FIRST_NPC_ID, config.world_size, world_for_npcs)
  next_save_ms = arena.now_ms() + config.save_interval_s * 1000
end

function W.on_connect(conn) session.open(conn, arena.now_ms()) end

function W.on_login(conn, user_id, name, is_admin)
  local s = session.get(conn)
  if not s or session.state(s) ~= "connecting" then return end
  local previous = online[user_id] and session.get(online[user_id])
  if previous then session.event(previous, session.EV_CLOSED) end  -- the newer login wins
  session.event(s, session.EV_LOGIN, {user_id = user_id, name = name, admin = is_admin})
end

function W.on_packet(conn, opcode, packet)
  if shutting_down then return end
  local s = session.get(conn)
  if not s then return end
  local state = session.state(s)
  if state == "authenticated" and opcode == P.ENTER_WORLD and s.player then
    session.event(s, session.EV_ENTER)
  elseif state == "in_world" then
    session.touch(s)
    local p = s.player
    local handler = handlers[opcode]
    if handler and (not p.admin or opcode == P.ADMIN) then handler(p, packet) end
  end
end

function W.on_close(conn)
  local s = session.get(conn)
  if s then session.event(s, session.EV_CLOSED) end
end

function W.on_tick(dt_ms, unixtime)
  tick = tick + 1
  local now = arena.now_ms()
  if #pending_logins > 0 then complete_logins() end
  npc.think(tick)
  session.visit_due(now, unixtime)
  grid.flush()
  if now >= next_save_ms then
    local list = {}
    for _, p in pairs(players) do list[#list + 1] = p end
    save_players(list)
    next_save_ms = now + config.save_interval_s * 1000
  end
end

function W.on_shutdown()
  local list = {}
  for _, s in ipairs(session.all()) do
    if s.player then list[#list + 1] = s.player end
  end
  save_players(list)
  log("server", "shutdown saved=%d", #list)
  shutting_down = true
end

return W
