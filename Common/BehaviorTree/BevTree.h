#pragma once
// The structure of one behaviour tree: its root, its node count and its event decorators by event id.
//
// A tree gets its root once (setRoot), which numbers every node in pre-order and freezes the structure;
// from then on running the tree never changes it, so any number of tasks share it without locks. The
// tree owns its nodes through the root, and is itself owned by its script box ("__gc" destroys it).
//
// Tasks. The tree keeps the list of tasks bound to it (linked through the tasks) and, when it dies,
// clears their tree pointer and drops their records, so a task never reaches a dead tree. While a task
// runs callbacks on it the tree is busy; a busy tree whose box is collected is destroyed when the last
// such operation ends.
//
// Threads: only the thread that owns BevTask::m_luaState uses a tree.

#include <stdint.h>

#include <lua.hpp>

#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

class BevNode;
class BevDecoratorEvent;
class BevTask;

class BevTree : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    typedef Orvo::map<int32_t, BevDecoratorEvent*>::type EventNodeMap;

    BevTree();
    ~BevTree();
    BevTree(const BevTree&) = delete;
    BevTree& operator=(const BevTree&) = delete;

    // Takes `root` (ignored when null) and activates the whole structure below it. The tree must not
    // have a root yet.
    void setRoot(BevNode* root);
    BevNode* getRoot() const { return m_root; }
    uint32_t getNodeCount() const { return m_nodeCount; }
    // The decorator indexed under `eventId` (the last one activated with that id), or null.
    BevDecoratorEvent* getEventNode(int32_t eventId) const;
    uint32_t generateNodeId() { return m_nodeCount++; }
    void addEventNode(BevDecoratorEvent* node);

    // The tasks bound to this tree, linked through BevTask.
    BevTask* firstTask() const { return m_firstTask; }
    void setFirstTask(BevTask* task) { m_firstTask = task; }

    // Busy depth: operations of tasks that run callbacks on this tree.
    void enter() { ++m_busy; }
    // Ends one; destroys the tree when it was the last and the box was collected meanwhile.
    void leave();
    bool isBusy() const { return m_busy != 0; }

    static void push(lua_State* L, BevTree* tree);
    static BevTree* check(lua_State* L, int index);
    // "__gc", also reachable as a method: destroys the tree once. Raises when called from a script
    // while the tree is busy; a collection while it is busy is finished by the last leave().
    static int destroy(lua_State* L);

private:
    BevNode* m_root;
    uint32_t m_nodeCount;
    EventNodeMap m_eventNodes;
    BevTask* m_firstTask;
    uint32_t m_busy;
    bool m_destroyWhenIdle;
};

LUA_KIND(BevTree, "bevtree");
