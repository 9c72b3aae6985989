-- NPCs: one behaviour tree (cbehavior) shared by every NPC, one task each, visited a few times a
-- second (staggered over the ticks). The tree, with condition and action leaves in Lua:
--
--   Selector
--     Sequence  notices a player?  ->  Selector
--                                        Sequence  in reach?  ->  attack
--                                        chase
--     Sequence  away from home?    ->  walk home
--     patrol
local B = require "cbehavior"

local npc = {}

local NOTICE = 10.0      -- metres: a player this close is noticed
local LEASH = 35.0       -- metres from home: further than this the NPC gives up and goes back
local REACH = 2.0        -- metres: close enough to hit
local STEP = 1.2         -- metres per think
local PATROL = 6.0       -- metres around home
local THINK_EVERY = 4    -- ticks
local HIT_POINTS = 60
local DAMAGE = 4

local world           -- hooks: nearest_player(x, y, r), player(conn), place(npc, x, y), hit_player(npc, p)
local list = {}
local tree

local function distance2(ax, ay, bx, by)
  local dx, dy = ax - bx, ay - by
  return dx * dx + dy * dy
end

local function step_towards(self, x, y)
  local dx, dy = x - self.x, y - self.y
  local d = math.sqrt(dx * dx + dy * dy)
  if d < 0.01 then return end
  local k = math.min(1, STEP / d)
  world.place(self, self.x + dx * k, self.y + dy * k)
end

local function notices(self)
  local target = self.target and world.player(self.target)
  if target and target.alive and distance2(target.x, target.y, self.home_x, self.home_y) <= LEASH * LEASH then
    return true
  end
  local nearest = world.nearest_player(self.x, self.y, NOTICE)
  self.target = nearest and nearest.id or nil
  return nearest ~= nil
end

local function in_reach(self)
  local target = world.player(self.target)
  return distance2(target.x, target.y, self.x, self.y) <= REACH * REACH
end

local function attack(self) world.hit_player(self, world.player(self.target), DAMAGE) end

local function chase(self)
  local target = world.player(self.target)
  step_towards(self, target.x, target.y)
end

local function away(self) return distance2(self.x, self.y, self.home_x, self.home_y) > PATROL * PATROL end

local function walk_home(self) step_towards(self, self.home_x, self.home_y) end

local function patrol(self)
  if not self.waypoint or distance2(self.x, self.y, self.waypoint[1], self.waypoint[2]) < 1 then
    self.waypoint = {self.home_x + (math.random() * 2 - 1) * PATROL, self.home_y + (math.random() * 2 - 1) * PATROL}
  end
  step_towards(self, self.waypoint[1], self.waypoint[2])
end

local function build_tree()
  local fight = B.newSelector()
  local hit = B.newSequence()
  hit:addChild(B.newCondition(in_reach))
  hit:addChild(B.newAction(attack))
  fight:addChild(hit)
  fight:addChild(B.newAction(chase))

  local engage = B.newSequence()
  engage:addChild(B.newCondition(notices))
  engage:addChild(fight)

  local home = B.newSequence()
  home:addChild(B.newCondition(away))
  home:addChild(B.newAction(walk_home))

  local root = B.newSelector()
  root:addChild(engage)
  root:addChild(home)
  root:addChild(B.newAction(patrol))
  return B.newTree(root)
end

function npc.init(count, first_id, world_size, hooks)
  world = hooks
  tree = build_tree()
  for i = 1, count do
    local x, y = math.random() * world_size, math.random() * world_size
    local self = {id = first_id + i - 1, home_x = x, home_y = y, hp = HIT_POINTS, phase = i % THINK_EVERY}
    self.task = B.newTask()
    self.task:bind(self)
    self.task:bindTree(tree)
    world.place(self, x, y)
    list[self.id] = self
  end
end

function npc.get(id) return list[id] end

-- A hit from a player: true when it killed the NPC, which then starts again at home.
function npc.damage(self, amount)
  self.hp = self.hp - amount
  if self.hp > 0 then return false end
  self.hp, self.target, self.waypoint = HIT_POINTS, nil, nil
  self.task:reset()
  world.place(self, self.home_x, self.home_y)
  return true
end

function npc.think(tick)
  local phase = tick % THINK_EVERY
  for _, self in pairs(list) do
    if self.phase == phase then self.task:visit() end
  end
end

return npc
