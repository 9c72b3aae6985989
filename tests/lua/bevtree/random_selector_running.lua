-- A random selector whose child number `first` (a global BevTree_test sets before ticking) answers
-- from `answers` (running, running, failure) and whose other children would succeed; each child notes
-- its number in `log`, and the action after the selector notes "after".
log = {}
answers = {2, 2, 4}
local n = 0
local selector = cbehavior.newRandomSelector()
for i = 1, 3 do
  selector:addChild(cbehavior.newGeneric(function()
    log[#log + 1] = i
    if i ~= first then return 4 end
    n = n + 1
    return answers[n]
  end))
end
root = cbehavior.newSequence()
root:addChild(selector)
root:addChild(cbehavior.newAction(function() log[#log + 1] = "after" end))
task = cbehavior.newTask()
task:bind({})
tree = cbehavior.newTree(root)
task:bindTree(tree)
