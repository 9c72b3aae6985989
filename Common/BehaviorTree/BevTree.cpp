/*
 * Tree lifetime. The destructor unlinks every bound task through forgetTree, then deletes the root
 * with all its nodes. destroy either deletes the tree at once or, for a busy tree collected
 * mid-callback, leaves deletion to the last leave().
 */
#include "Common/BehaviorTree/BevTree.h"

#include "Common/Assert.h"
#include "Common/BehaviorTree/BevNode.h"
#include "Common/BehaviorTree/BevTask.h"

BevTree::BevTree() : m_root(nullptr), m_nodeCount(0), m_firstTask(nullptr), m_busy(0), m_destroyWhenIdle(false) {}

BevTree::~BevTree()
{
    ASSERT(m_busy == 0);
    lua_State* L = BevTask::m_luaState;
    // Each forgetTree unlinks the head task, so the loop ends with an empty list.
    while (m_firstTask != nullptr)
        m_firstTask->forgetTree(L);
    delete m_root;
    if (L != nullptr)
        LuaBox<BevTree>::detach(L, this);
}

void BevTree::setRoot(BevNode* root)
{
    if (root == nullptr)
        return;
    ASSERT(m_root == nullptr);
    m_root = root;
    // Activation fills in the node count, from which tasks size their records.
    root->active(this);
}

BevDecoratorEvent* BevTree::getEventNode(int32_t eventId) const
{
    EventNodeMap::const_iterator found = m_eventNodes.find(eventId);
    return found == m_eventNodes.end() ? nullptr : found->second;
}

void BevTree::addEventNode(BevDecoratorEvent* node)
{
    // A later decorator with the same event id replaces the earlier one in the index.
    m_eventNodes[node->getEventId()] = node;
}

void BevTree::leave()
{
    if (--m_busy == 0 && m_destroyWhenIdle)
        delete this;
}

void BevTree::push(lua_State* L, BevTree* tree)
{
    LuaBox<BevTree>::push(L, tree);
}

BevTree* BevTree::check(lua_State* L, int index)
{
    return LuaBox<BevTree>::check(L, index);
}

int BevTree::destroy(lua_State* L)
{
    BevTree* tree = check(L, 1);
    if (tree == nullptr)
        return 0;
    if (tree->isBusy()) {
        // A script's direct call raises while the tree is busy; a collector's call is deferred
        // through m_destroyWhenIdle.
        if (BevTask::isReachableBox(L, tree, LuaKind<BevTree>::boxes))
            luaL_error(L, "behaviour tree cannot be destroyed while it runs");
        LuaHelper::gc(L, LuaKind<BevTree>::boxes);
        tree->m_destroyWhenIdle = true;
        return 0;
    }
    LuaHelper::gc(L, LuaKind<BevTree>::boxes);
    delete tree;
    return 0;
}
