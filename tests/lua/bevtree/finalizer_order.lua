-- A node's box, a probe holding it and the tree owning the node become garbage together. Finalizers
-- run newest first: the tree deletes the node, the probe calls a method through its resurrected
-- reference to the node's box, then the node's box is finalized. Both must find an empty box.
local B = cbehavior
node = B.newAction(function() return 1 end)
node:setName("leaf")
probe = setmetatable({node = node}, {__gc = function(p) seen = p.node:getName() end})
tree = B.newTree(node)
node, probe, tree = nil
collectgarbage()
collectgarbage()
assert(seen == "", seen)
