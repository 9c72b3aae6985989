#pragma once
// The nodes of a behaviour tree: the common base, the composites and the decorators. The leaves that
// call script functions are in Leaf/BevGeneric.
//
// A tree's nodes are shared, read-only, by every task that runs it; each node keeps its per-task state
// in the task's run record under its id. The tick protocol every node follows:
//
//   visit(task)  does the work of one tick and stores the status in the node's record.
//   step(task)   after the root's visit: a node that is not Running is reset; a Running one steps its
//                children. So running nodes keep their records and finished ones start afresh.
//   reset(task)  does nothing to a Ready node (and nothing below it); otherwise runs onReset while the
//                record still holds the old status, sets Ready and resets the children.
//
// Ready is the waiting status: a waiting event decorator, or a generic leaf whose script returned 1,
// leaves its record Ready. Sequences, selectors, loop sequences, random selectors, if, while and not pass
// it up unchanged, and since reset skips Ready nodes, a waiting branch keeps its place.
//
// Ownership. A composite owns its children and a decorator its child; a tree owns its root. Destroying
// a node destroys its subtree, releases its registry references on BevTask::m_luaState and clears its
// script box. A node has at most one parent and joins at most one tree; once its tree is set the
// structure is frozen and numbered 0..n-1 in pre-order.
//
// Callbacks. Script functions run inside visit, step and reset and may reach any method of the script
// API; the task and tree are marked busy meanwhile (see BevTask). Nodes keep no RunData& across a
// callback. None of these operations allocates.

#include <stdint.h>

#include <lua.hpp>

#include "Common/BehaviorTree/BevTask.h"
#include "Common/LuaCallbacks.h"
#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

class BevTree;

class BevNode : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    // Nesting deeper than this is refused when a tree is built, so that visits and destruction, which
    // recurse once per level, stay far from the end of the C stack.
    static const uint32_t kMaxDepth = 1000;

    BevNode(BevNodeType type, const char* name);
    virtual ~BevNode();
    BevNode(const BevNode&) = delete;
    BevNode& operator=(const BevNode&) = delete;

    virtual BevStatus visit(BevTask* task) = 0;
    virtual bool step(BevTask* task);
    virtual bool reset(BevTask* task);
    virtual void onReset(BevTask* task);
    virtual uint32_t getTreeSleepTime(BevTask* task);
    virtual void active(BevTree* tree);
    virtual void initTask(BevTask* task);
    virtual bool isCompositeNode() const { return false; }

    void setParent(BevNode* parent);
    void setName(const char* name, size_t length) { m_name.assign(name, length); }
    void setType(BevNodeType type) { m_nodeType = type; }
    const String& getName() const { return m_name; }
    BevNodeType getType() const { return m_nodeType; }
    uint32_t getId() const { return m_nodeId; }
    // The tree the node joined; null before.
    BevTree* getTree() const { return m_tree; }
    uint32_t getSleepTime(BevTask* task);
    void setSleepTime(BevTask* task, uint32_t dt);

    // Levels below this node (0 for a node without children).
    uint32_t getHeight() const { return m_height; }

    // Entry checks of the script API (raise "lua stack" with the diagnostic): the node can get a parent
    // or become a root ("m_parent == __null", "!m_bActivated").
    void checkAttachable(lua_State* L) const;
    // ... and can take `child` below it: not inside a tree, not the child itself or below it, and the
    // result stays within kMaxDepth levels.
    void checkCanAdopt(lua_State* L, const BevNode* child) const;

    // The condition call shared by while, if and condition leaves: the function of `funcRef` with the
    // bound table. True unless it returned a condition value of 0; a missing function or a failed call
    // counts as true.
    static bool evaluateCondition(BevTask* task, int32_t funcRef);
    // The condition value of the value at `index`: an integer's low 32 bits, a boolean as 1 or 0, another
    // number truncated toward zero (INT32_MIN, non-zero and no status, when it is out of range or NaN),
    // anything else -1.
    static int32_t toConditionValue(lua_State* L, int index);

    // Pushes the node's box. A node that dies clears its box, also one that awaits its finalizer
    // because it became garbage together with the node's tree (LuaHelper.h).
    static void push(lua_State* L, BevNode* node);
    static BevNode* check(lua_State* L, int index);
    // "__gc" of node boxes: destroys a node that never joined a tree and has no parent; for any other
    // node the box just lets go of it.
    static int destroy(lua_State* L);

protected:
    // Sets status `s` in the node's record and returns it.
    BevStatus store(BevTask* task, BevStatus s)
    {
        task->getRunData(m_nodeId).status = s;
        return s;
    }
    BevStatus status(BevTask* task) { return task->getRunStatus(m_nodeId); }
    // Releases a reference made with LuaCallbacks::refFunction, in the tasks' script state.
    static void unrefFunction(int32_t ref);

    BevNodeType m_nodeType;
    uint32_t m_nodeId;
    String m_name;
    BevNode* m_parent;
    bool m_bActivated;
    BevTree* m_tree;
    uint32_t m_height;

private:
    // Records that `child`, of height h, hangs below this node: raises the heights up the chain.
    void growHeight(uint32_t childHeight);
};

class BevLeafNode : public BevNode {
public:
    using BevNode::BevNode;
};

class BevCompositeNode : public BevNode {
public:
    using BevNode::BevNode;
    ~BevCompositeNode() override;

    bool step(BevTask* task) override;
    bool reset(BevTask* task) override;
    uint32_t getTreeSleepTime(BevTask* task) override;
    void active(BevTree* tree) override;
    void initTask(BevTask* task) override;
    bool isCompositeNode() const override { return true; }

    void addChild(BevNode* child);
    bool hasChildren() const { return !m_children.empty(); }

protected:
    typedef Orvo::vector<BevNode*>::type NodeList;
    uint32_t childCount() const { return static_cast<uint32_t>(m_children.size()); }
    // Visits the children from the record's current index on while each answers `goOn`, moving the
    // index past each; true when all did, else false with the first other answer in *other. The
    // record is fetched again after every visit, since a callback may reach the task.
    bool visitInOrder(BevTask* task, BevStatus goOn, BevStatus* other);

    NodeList m_children;
};

class BevSequence : public BevCompositeNode {
public:
    BevSequence() : BevCompositeNode(kBevNodeNone, "Sequence") {}
    BevStatus visit(BevTask* task) override;
    void onReset(BevTask* task) override;
};

class BevSelector : public BevCompositeNode {
public:
    BevSelector() : BevCompositeNode(kBevNodeNone, "Selector") {}
    BevStatus visit(BevTask* task) override;
    void onReset(BevTask* task) override;
};

class BevRandomSelector : public BevCompositeNode {
public:
    BevRandomSelector() : BevCompositeNode(kBevNodeNone, "RandomSelector") {}
    BevStatus visit(BevTask* task) override;
};

class BevParallel : public BevCompositeNode {
public:
    explicit BevParallel(bool bStopOnAnyDone)
        : BevCompositeNode(kBevNodeNone, "Parallel"), m_bStopOnAnyDone(bStopOnAnyDone)
    {
    }
    BevStatus visit(BevTask* task) override;

private:
    bool m_bStopOnAnyDone;
};

class BevLoopSequence : public BevCompositeNode {
public:
    explicit BevLoopSequence(uint32_t maxLoops) : BevCompositeNode(kBevNodeNone, "LoopSequence"), m_maxLoops(maxLoops)
    {
    }
    BevStatus visit(BevTask* task) override;
    void onReset(BevTask* task) override;

private:
    uint32_t m_maxLoops;  // 0 = no limit
};

class BevDecoratorNode : public BevNode {
public:
    // Takes `child` (may be null) and becomes its parent.
    BevDecoratorNode(BevNode* child, BevNodeType type, const char* name);
    ~BevDecoratorNode() override;

    bool step(BevTask* task) override;
    bool reset(BevTask* task) override;
    uint32_t getTreeSleepTime(BevTask* task) override;
    void active(BevTree* tree) override;
    void initTask(BevTask* task) override;

protected:
    BevNode* m_child;
};

class BevDecoratorWhile : public BevDecoratorNode {
public:
    BevDecoratorWhile(BevNode* child, lua_State* L, int funcIndex);
    ~BevDecoratorWhile() override { unrefFunction(m_funcRef); }
    BevStatus visit(BevTask* task) override;

private:
    int32_t m_funcRef;
};

class BevDecoratorIf : public BevDecoratorNode {
public:
    BevDecoratorIf(BevNode* child, lua_State* L, int funcIndex);
    ~BevDecoratorIf() override { unrefFunction(m_funcRef); }
    BevStatus visit(BevTask* task) override;

private:
    int32_t m_funcRef;
};

class BevDecoratorNot : public BevDecoratorNode {
public:
    explicit BevDecoratorNot(BevNode* child) : BevDecoratorNode(child, kBevNodeNone, "DecoratorNot") {}
    BevStatus visit(BevTask* task) override;
};

class BevDecoratorRunning : public BevDecoratorNode {
public:
    explicit BevDecoratorRunning(BevNode* child) : BevDecoratorNode(child, kBevNodeNone, "DecoratorRunning") {}
    BevStatus visit(BevTask* task) override;
};

class BevDecoratorEvent : public BevDecoratorNode {
public:
    BevDecoratorEvent(BevNode* child, int32_t eventId, lua_State* L, int funcIndex);
    ~BevDecoratorEvent() override { unrefFunction(m_funcRef); }
    BevStatus visit(BevTask* task) override;
    bool step(BevTask* task) override;
    void onReset(BevTask* task) override;

    int32_t getEventId() const { return m_eventId; }
    // The event arrived in `task`, with its value at `eventLuaIndex` of m_luaState: the event function
    // runs at once, a running handler is restarted, and the next visit reacts.
    void triggerEvent(BevTask* task, int eventLuaIndex);

private:
    int32_t m_funcRef;
    int32_t m_eventId;
};

LUA_KIND(BevNode, "bevnode");
