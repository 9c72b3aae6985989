#pragma once
// Script binding of behaviour tree nodes: the node kind ("__bevnode_mt", "__bevnode_ubox") and the
// module functions that create nodes. Nodes are created unattached; their boxes own nothing except a
// node that never joined a tree and has no parent, which dies with its box.

#include <lua.hpp>

// Registers the node kind with its methods "setName", "getName", "addChild" and "__gc".
void make_bevnodemt(lua_State* L);

// The node constructors of the cbehavior module, ended by a null entry.
extern const luaL_Reg kBevNodeConstructors[];
