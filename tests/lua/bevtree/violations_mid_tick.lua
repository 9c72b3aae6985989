-- Mistakes found in the middle of a tick: a generic leaf that answers a status out of range (it
-- counts as failure, so the fallback runs) and an event pushed to a task bound to no tree. Both are
-- reported and the script goes on; `failed` and `reached` tell which branch ran.
local s = cbehavior.newSequence()
s:addChild(cbehavior.newGeneric(function() return 5 end))
s:addChild(cbehavior.newAction(function() reached = true end))
local fallback = cbehavior.newSelector()
fallback:addChild(s)
fallback:addChild(cbehavior.newAction(function() failed = true end))
local task = cbehavior.newTask()
task:bind({})
local tree = cbehavior.newTree(fallback)
task:bindTree(tree)
task:visit()
local unbound = cbehavior.newTask()
unbound:pushEvent(1)
