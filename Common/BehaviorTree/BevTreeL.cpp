/*
 * Builds the cbehavior module. newTree boxes a tree around an unattached root. luaopen registers
 * the tree, node and task kinds, then returns one table holding every constructor.
 */
#include "Common/BehaviorTree/BevTreeL.h"

#include "Common/BehaviorTree/BevNode.h"
#include "Common/BehaviorTree/BevNodeL.h"
#include "Common/BehaviorTree/BevTask.h"
#include "Common/BehaviorTree/BevTaskL.h"
#include "Common/BehaviorTree/BevTree.h"

namespace {

// newTree(root): the root must be a live node without a parent that is not in a tree yet.
int newTree(lua_State* L)
{
    BevNode* root = BevNode::check(L, 1);
    if (root == nullptr)
        return 0;
    // Raises before anything is built, so a refused root stays unattached and owned by its own
    // box.
    root->checkAttachable(L);
    LuaBox<BevTree>::pushNew(L, [root] {
        BevTree* tree = ONEW BevTree();
        tree->setRoot(root);
        return tree;
    });
    return 1;
}

int getNodeCount(lua_State* L)
{
    BevTree* tree = BevTree::check(L, 1);
    lua_pushinteger(L, tree == nullptr ? 0 : tree->getNodeCount());
    return 1;
}

const luaL_Reg kTreeConstructors[] = {
    {"newTree", newTree},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_cbehavior(lua_State* L)
{
    // Refused before any registration, since every callback runs on that state.
    LUA_CHECK_TEXT(L, BevTask::getLuaState() != nullptr, "BevTask::getLuaState() != __null");
    static const luaL_Reg treeMethods[] = {
        {"getNodeCount", getNodeCount},
        {"__gc", BevTree::destroy},
        {nullptr, nullptr},
    };
    LuaBox<BevTree>::open(L, treeMethods);
    make_bevnodemt(L);
    make_bevtaskmt(L);
    luaL_checkversion(L);
    // Preallocated room for the constructors merged from the three lists below.
    lua_createtable(L, 0, 15);
    luaL_setfuncs(L, kTreeConstructors, 0);
    luaL_setfuncs(L, kBevTaskConstructors, 0);
    luaL_setfuncs(L, kBevNodeConstructors, 0);
    return 1;
}
