-- Interest: the world is cut into square cells; an entity sees its own cell and the eight around it.
-- Each cell keeps the connection ids of the players in it as an array (what arena.send takes), and
-- the moves made in it during the tick; at the end of the tick every cell that changed sends one
-- shared message with its moves to the players of the nine cells around it.
local arena = require "arena"
local WorldPacket = require "WorldPacket"
local P = require "protocol"

local grid = {}

local MAX_MOVES_PER_MESSAGE = 4000  -- 12 bytes each: well inside a client frame

local size, cells_per_side, cell_size
local cells = {}
local changed = {}
local packet = WorldPacket.new(P.MOVES, 4096)

function grid.init(world_size, cell)
  size, cell_size = world_size, cell
  cells_per_side = math.ceil(world_size / cell)
  for i = 0, cells_per_side * cells_per_side - 1 do
    cells[i] = {index = i, players = {}, slot = {}, moves = {}, neighbours = nil}
  end
  for i = 0, cells_per_side * cells_per_side - 1 do
    local cx, cy = i % cells_per_side, i // cells_per_side
    local around = {}
    for dy = -1, 1 do
      for dx = -1, 1 do
        local x, y = cx + dx, cy + dy
        if x >= 0 and y >= 0 and x < cells_per_side and y < cells_per_side then
          around[#around + 1] = cells[y * cells_per_side + x]
        end
      end
    end
    cells[i].neighbours = around
  end
end

function grid.clamp(v)
  if v < 0 then return 0.0 elseif v > size - 0.01 then return size - 0.01 end
  return v
end

function grid.cell_at(x, y)
  return cells[math.floor(y / cell_size) * cells_per_side + math.floor(x / cell_size)]
end

local function add_player(cell, conn)
  local list = cell.players
  list[#list + 1] = conn
  cell.slot[conn] = #list
end

local function remove_player(cell, conn)
  local list, slot = cell.players, cell.slot
  local at, last = slot[conn], #list
  if not at then return end
  local moved = list[last]
  list[at], slot[moved] = moved, at
  list[last], slot[conn] = nil, nil
end

-- Places an entity (a player when conn is given) and records its move for the viewers.
function grid.place(entity, x, y, conn)
  local to = grid.cell_at(x, y)
  local from = entity.cell
  if conn and from ~= to then
    if from then remove_player(from, conn) end
    add_player(to, conn)
  end
  entity.cell, entity.x, entity.y = to, x, y
  local moves = to.moves
  if #moves == 0 then changed[#changed + 1] = to end
  moves[#moves + 1] = entity
end

function grid.remove(entity, conn)
  if entity.cell and conn then remove_player(entity.cell, conn) end
  entity.cell = nil
end

-- The player arrays of the nine cells around (x, y), for arena.send.
function grid.viewers(cell)
  local around = cell.neighbours
  local lists = {}
  for i = 1, #around do lists[i] = around[i].players end
  return table.unpack(lists)
end

-- Entities (from `pool`, keyed any way) within `radius` of (x, y) in the cells around, nearest
-- first is left to the caller: returns the nearest matching one and its squared distance.
function grid.nearest_player(players_by_conn, x, y, radius)
  local best, best_d2 = nil, radius * radius
  for _, cell in ipairs(grid.cell_at(x, y).neighbours) do
    for _, conn in ipairs(cell.players) do
      local p = players_by_conn[conn]
      if p and p.alive then
        local dx, dy = p.x - x, p.y - y
        local d2 = dx * dx + dy * dy
        if d2 <= best_d2 then best, best_d2 = p, d2 end
      end
    end
  end
  return best, best_d2
end

-- Sends the tick's moves: every cell with players whose neighbourhood changed gets one message with
-- the moves of its nine cells, shared by all its players. A player thus gets at most one move message
-- per tick, whatever the number of cells around it that changed.
local dirty = {}
function grid.flush()
  for i = 1, #changed do
    for _, near in ipairs(changed[i].neighbours) do
      if #near.players > 0 and not dirty[near] then
        dirty[near] = true
        dirty[#dirty + 1] = near
      end
    end
  end
  for i = 1, #dirty do
    local cell = dirty[i]
    local count = 0
    packet:init(P.MOVES)
    packet:pack("H", 0)
    for _, near in ipairs(cell.neighbours) do
      for _, e in ipairs(near.moves) do
        if count == MAX_MOVES_PER_MESSAGE then
          packet:put(0, "H", count)
          arena.send(packet, cell.players)
          packet:init(P.MOVES)
          packet:pack("H", 0)
          count = 0
        end
        packet:pack("Iff", e.id, e.x, e.y)
        count = count + 1
      end
    end
    packet:put(0, "H", count)
    arena.send(packet, cell.players)
    dirty[cell], dirty[i] = nil, nil
  end
  for i = 1, #changed do
    changed[i].moves = {}
    changed[i] = nil
  end
end

return grid
