-- A random selector over three conditions that fail, each noting its number in the global `log`;
-- BevTree_test ticks the global `task` after seeding rand() and reads the order the children ran in.
log = {}
local selector = cbehavior.newRandomSelector()
for i = 1, 3 do
  selector:addChild(cbehavior.newCondition(function() log[#log + 1] = i return false end))
end
task = cbehavior.newTask()
task:bind({})
tree = cbehavior.newTree(selector)
task:bindTree(tree)
