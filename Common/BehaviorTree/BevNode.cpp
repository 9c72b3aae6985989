/*
 * Runs the behaviour-tree nodes' per-tick logic. Each visit computes a status and stores it in the
 * task's record for the node's id, and step and reset then walk the subtree to keep Running nodes
 * and restart finished ones. Composites and decorators forward step, reset, active, initTask and
 * getTreeSleepTime to their children, one recursion per level. Condition, while, if and event
 * nodes call script functions through the task on BevTask::m_luaState. Nodes get their ids when
 * they join a tree, in pre-order.
 */
#include "Common/BehaviorTree/BevNode.h"

#include <stdio.h>
#include <stdlib.h>

#include "Common/Assert.h"
#include "Common/BehaviorTree/BevTree.h"

// ---------------------------------------------------------------------------------------------------
// BevNode
// ---------------------------------------------------------------------------------------------------

BevNode::BevNode(BevNodeType type, const char* name)
    : m_nodeType(type), m_nodeId(0), m_name(name), m_parent(nullptr), m_bActivated(false), m_tree(nullptr),
      m_height(0)
{
}

// Derived destructors have already deleted any children by the time this runs. The box is detached
// only while a script state exists.
BevNode::~BevNode()
{
    lua_State* L = BevTask::m_luaState;
    if (L != nullptr)
        LuaBox<BevNode>::detach(L, this);
}

void BevNode::push(lua_State* L, BevNode* node)
{
    LuaBox<BevNode>::push(L, node);
}

BevNode* BevNode::check(lua_State* L, int index)
{
    return LuaBox<BevNode>::check(L, index);
}

// The "__gc" of a node box: returns early when a script calls it on a node its tree still owns.
int BevNode::destroy(lua_State* L)
{
    BevNode* node = check(L, 1);
    if (node == nullptr)
        return 0;
    // A node with a parent or a tree belongs to that owner, so its box never deletes it and only
    // lets go of it.
    const bool attached = node->m_parent != nullptr || node->m_bActivated;
    if (attached && BevTask::isReachableBox(L, node, LuaKind<BevNode>::boxes))
        return 0;  // called by a script on a node that its tree still owns
    LuaHelper::gc(L, LuaKind<BevNode>::boxes);
    if (!attached)
        delete node;
    return 0;
}

void BevNode::unrefFunction(int32_t ref)
{
    LuaCallbacks::release(BevTask::m_luaState, ref);
}

// Both asserts guard the once-only rule: a second parent or a frozen tree would break ownership
// and numbering.
void BevNode::setParent(BevNode* parent)
{
    ASSERT(m_parent == nullptr);
    ASSERT(!m_bActivated);
    m_parent = parent;
    parent->growHeight(m_height);
}

// Climbs while an ancestor is too low and stops at the first one that is already high enough,
// since every node above it is at least as high. Example: adding a leaf (0) to a parent of height
// 0 makes it 1; a grandparent of 1 becomes 2, one of 3 stops the walk.
void BevNode::growHeight(uint32_t childHeight)
{
    for (BevNode* node = this; node != nullptr && node->m_height < childHeight + 1; node = node->m_parent) {
        node->m_height = childHeight + 1;
        childHeight = node->m_height;
    }
}

void BevNode::checkAttachable(lua_State* L) const
{
    LUA_CHECK_TEXT(L, m_parent == nullptr, "m_parent == __null");
    LUA_CHECK(L, !m_bActivated);
}

// Counts this node's depth as the number of nodes from it up to the root. It refuses the child
// when the child is this node or any of its ancestors, which would close a cycle. Example: at a
// root, depth 1 with a child of height 998 gives 999 and passes, while height 999 gives 1000 and
// is refused.
void BevNode::checkCanAdopt(lua_State* L, const BevNode* child) const
{
    LUA_CHECK(L, !m_bActivated);
    uint32_t depth = 0;
    for (const BevNode* node = this; node != nullptr; node = node->m_parent, ++depth)
        LUA_CHECK(L, node != child);
    LUA_CHECK(L, depth + child->m_height < kMaxDepth);
}

// A stored sleep time counts only while the node is Running.
uint32_t BevNode::getSleepTime(BevTask* task)
{
    const BevTask::RunData& data = task->getRunData(m_nodeId);
    return data.status == kBevStatusRunning ? data.sleepTime : 0;
}

// Condition nodes never keep a sleep time.
void BevNode::setSleepTime(BevTask* task, uint32_t dt)
{
    if (m_nodeType != kBevNodeCondition)
        task->getRunData(m_nodeId).sleepTime = dt;
}

uint32_t BevNode::getTreeSleepTime(BevTask* task)
{
    return getSleepTime(task);
}

// Returns true whenever the node was not Running, even when reset finds it already Ready. reset is
// virtual, so a composite's subtree is reset too.
bool BevNode::step(BevTask* task)
{
    if (status(task) == kBevStatusRunning)
        return false;
    reset(task);
    return true;
}

// onReset runs before the store, while the record still holds the old status.
bool BevNode::reset(BevTask* task)
{
    if (status(task) == kBevStatusReady)
        return false;
    onReset(task);
    store(task, kBevStatusReady);
    return true;
}

void BevNode::onReset(BevTask*) {}

void BevNode::active(BevTree* tree)
{
    ASSERT(!m_bActivated);
    m_bActivated = true;
    m_tree = tree;
    m_nodeId = tree->generateNodeId();
    if (m_nodeType == kBevNodeEvent)
        tree->addEventNode(static_cast<BevDecoratorEvent*>(this));
}

void BevNode::initTask(BevTask*) {}

// An integer keeps its low 32 bits (2^32+5 gives 5) and a boolean gives 1 or 0. Floats and numeric
// strings go through lua_tonumberx and truncate toward zero ("3.7" gives 3). Any other type gives
// -1.
int32_t BevNode::toConditionValue(lua_State* L, int index)
{
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? 1 : 0;
    case LUA_TNUMBER:
        if (lua_isinteger(L, index))
            return static_cast<int32_t>(static_cast<uint32_t>(lua_tointeger(L, index)));
        break;
    case LUA_TSTRING:
        break;
    default:
        return -1;
    }
    int isNumber = 0;
    const lua_Number value = lua_tonumberx(L, index, &isNumber);
    if (!isNumber)
        return -1;
    // Written so that NaN fails too.
    if (value > -2147483649.0 && value < 2147483648.0)
        return static_cast<int32_t>(value);
    // Out of range or NaN, for example 2147483648.5, gives INT32_MIN.
    return INT32_MIN;
}

// Calls the function with the bound table as its one argument and reads one result, which is then
// popped. A failed call yields true.
bool BevNode::evaluateCondition(BevTask* task, int32_t funcRef)
{
    lua_State* L = BevTask::m_luaState;
    task->pushBindLuaTable(L);
    if (!task->callFunction(funcRef, 1, 1))
        return true;
    const int32_t value = toConditionValue(L, -1);
    lua_pop(L, 1);
    return value != 0;
}

// ---------------------------------------------------------------------------------------------------
// Composites
// ---------------------------------------------------------------------------------------------------

BevCompositeNode::~BevCompositeNode()
{
    // Each child's destructor recurses into its own subtree.
    for (BevNode* child : m_children)
        delete child;
}

// setParent runs after the push_back and raises this node's height and its ancestors' heights.
void BevCompositeNode::addChild(BevNode* child)
{
    m_children.push_back(child);
    child->setParent(this);
}

// A Running composite steps each child, so finished children restart while running ones keep their
// records. A non-Running one was already reset with its subtree.
bool BevCompositeNode::step(BevTask* task)
{
    const bool wasReset = BevNode::step(task);
    if (!wasReset) {
        for (uint32_t i = 0; i < childCount(); ++i)
            m_children[i]->step(task);
    }
    return wasReset;
}

// Children are reset only when this node itself was not already Ready.
bool BevCompositeNode::reset(BevTask* task)
{
    const bool wasReset = BevNode::reset(task);
    if (wasReset) {
        for (uint32_t i = 0; i < childCount(); ++i)
            m_children[i]->reset(task);
    }
    return wasReset;
}

// The smallest non-zero time among this node's own time and those of its Running children. If the
// own time is 0 the result stays 0. Example: own 50 with children 20 and 0 gives 20.
uint32_t BevCompositeNode::getTreeSleepTime(BevTask* task)
{
    uint32_t t = getSleepTime(task);
    for (uint32_t i = 0; i < childCount(); ++i) {
        BevNode* child = m_children[i];
        if (task->getRunStatus(child->getId()) != kBevStatusRunning)
            continue;
        const uint32_t c = child->getTreeSleepTime(task);
        if (c != 0 && c < t)
            t = c;
    }
    return t;
}

// The parent takes its id before its children, in order, which gives pre-order numbering.
void BevCompositeNode::active(BevTree* tree)
{
    BevNode::active(tree);
    for (BevNode* child : m_children)
        child->active(tree);
}

void BevCompositeNode::initTask(BevTask* task)
{
    for (uint32_t i = 0; i < childCount(); ++i)
        m_children[i]->initTask(task);
}

// Resumes from the stored index, so a child that answered otherwise is visited again on the next
// tick.
bool BevCompositeNode::visitInOrder(BevTask* task, BevStatus goOn, BevStatus* other)
{
    const uint32_t n = childCount();
    for (uint32_t index = task->getRunData(m_nodeId).currentIndex; index < n;) {
        const BevStatus r = m_children[index]->visit(task);
        if (r != goOn) {
            *other = r;
            return false;
        }
        // The record is fetched again because the child's callbacks may have reached the task.
        index = ++task->getRunData(m_nodeId).currentIndex;
    }
    return true;
}

// Succeeds when every child succeeded, an empty sequence included. Otherwise it takes the first
// other answer.
BevStatus BevSequence::visit(BevTask* task)
{
    BevStatus other;
    return store(task, visitInOrder(task, kBevStatusSuccess, &other) ? kBevStatusSuccess : other);
}

void BevSequence::onReset(BevTask* task)
{
    task->getRunData(m_nodeId).currentIndex = 0;
}

// Fails when every child failed, an empty selector included. Otherwise it takes the first other
// answer.
BevStatus BevSelector::visit(BevTask* task)
{
    BevStatus other;
    return store(task, visitInOrder(task, kBevStatusFailure, &other) ? kBevStatusFailure : other);
}

void BevSelector::onReset(BevTask* task)
{
    task->getRunData(m_nodeId).currentIndex = 0;
}

// After a full pass the index returns to 0 and the loop count rises. With m_maxLoops 3 the third
// pass succeeds; with 0 it runs forever. The children are reset so that the next visit starts a
// fresh pass.
BevStatus BevLoopSequence::visit(BevTask* task)
{
    BevStatus other;
    if (!visitInOrder(task, kBevStatusSuccess, &other))
        return store(task, other);
    const uint32_t n = childCount();
    BevTask::RunData& data = task->getRunData(m_nodeId);
    data.currentIndex = 0;
    data.currentLoop += 1;
    if (m_maxLoops != 0 && data.currentLoop >= m_maxLoops)
        return store(task, kBevStatusSuccess);
    store(task, kBevStatusRunning);
    for (uint32_t i = 0; i < n; ++i)
        m_children[i]->reset(task);
    return kBevStatusRunning;
}

void BevLoopSequence::onReset(BevTask* task)
{
    BevTask::RunData& data = task->getRunData(m_nodeId);
    data.currentIndex = 0;
    data.currentLoop = 0;
}

// While not Ready, it keeps visiting only the stored child, falling back to child 0 if the index
// is out of range. From Ready it picks a random start and tries each child once, wrapping around:
// with n = 3 and start 2 the order is 2, 0, 1. The index is saved at each move.
BevStatus BevRandomSelector::visit(BevTask* task)
{
    const uint32_t n = childCount();
    if (n == 0)
        return store(task, kBevStatusFailure);
    if (status(task) != kBevStatusReady) {
        const uint32_t index = task->getRunData(m_nodeId).currentIndex;
        return store(task, m_children[index < n ? index : 0]->visit(task));
    }
    const uint32_t start = static_cast<uint32_t>(rand()) % n;
    task->getRunData(m_nodeId).currentIndex = start;
    uint32_t index = start;
    do {
        const BevStatus r = m_children[index]->visit(task);
        if (r != kBevStatusFailure)
            return store(task, r);
        index = index + 1 == n ? 0 : index + 1;
        task->getRunData(m_nodeId).currentIndex = index;
    } while (index != start);
    return store(task, kBevStatusFailure);
}

// Condition children are reset so they are evaluated on every visit. Children already at Success
// are skipped and count as done. The first Failure ends the visit, leaving later children
// unvisited for this tick. A Ready answer counts as done, like Success.
BevStatus BevParallel::visit(BevTask* task)
{
    const uint32_t n = childCount();
    if (n == 0)
        return store(task, kBevStatusSuccess);
    bool anyDone = false;
    bool allDone = true;
    for (uint32_t i = 0; i < n; ++i) {
        BevNode* child = m_children[i];
        if (child->getType() == kBevNodeCondition)
            child->reset(task);
        if (task->getRunStatus(child->getId()) == kBevStatusSuccess) {
            anyDone = true;
            continue;
        }
        const BevStatus r = child->visit(task);
        if (r == kBevStatusFailure)
            return store(task, kBevStatusFailure);
        if (r == kBevStatusRunning)
            allDone = false;
        else
            anyDone = true;
    }
    if (allDone || (m_bStopOnAnyDone && anyDone))
        return store(task, kBevStatusSuccess);
    return store(task, kBevStatusRunning);
}

// ---------------------------------------------------------------------------------------------------
// Decorators
// ---------------------------------------------------------------------------------------------------

BevDecoratorNode::BevDecoratorNode(BevNode* child, BevNodeType type, const char* name)
    : BevNode(type, name), m_child(child)
{
    // The child may be null, and every method below checks for that.
    if (child != nullptr)
        child->setParent(this);
}

BevDecoratorNode::~BevDecoratorNode()
{
    delete m_child;
}

bool BevDecoratorNode::step(BevTask* task)
{
    const bool wasReset = BevNode::step(task);
    if (!wasReset && m_child != nullptr)
        m_child->step(task);
    return wasReset;
}

bool BevDecoratorNode::reset(BevTask* task)
{
    const bool wasReset = BevNode::reset(task);
    if (wasReset && m_child != nullptr)
        m_child->reset(task);
    return wasReset;
}

// Works like the composite's: a zero own time stays zero.
uint32_t BevDecoratorNode::getTreeSleepTime(BevTask* task)
{
    uint32_t t = getSleepTime(task);
    if (m_child != nullptr && task->getRunStatus(m_child->getId()) == kBevStatusRunning) {
        const uint32_t c = m_child->getTreeSleepTime(task);
        if (c != 0 && c < t)
            t = c;
    }
    return t;
}

void BevDecoratorNode::active(BevTree* tree)
{
    BevNode::active(tree);
    if (m_child != nullptr)
        m_child->active(tree);
}

void BevDecoratorNode::initTask(BevTask* task)
{
    if (m_child != nullptr)
        m_child->initTask(task);
}

BevDecoratorWhile::BevDecoratorWhile(BevNode* child, lua_State* L, int funcIndex)
    : BevDecoratorNode(child, kBevNodeNone, "DecoratorWhile"), m_funcRef(LuaCallbacks::refFunction(L, funcIndex))
{
}

// The condition is checked on every visit, even while the child runs. When it is false the child
// is restarted and the node fails. A finished child is reset after its status is stored so the
// next visit runs it afresh.
BevStatus BevDecoratorWhile::visit(BevTask* task)
{
    if (!evaluateCondition(task, m_funcRef)) {
        if (m_child != nullptr)
            m_child->reset(task);
        return store(task, kBevStatusFailure);
    }
    if (m_child == nullptr)
        return store(task, kBevStatusFailure);
    const BevStatus r = m_child->visit(task);
    store(task, r);
    if (r != kBevStatusRunning)
        m_child->reset(task);
    return r;
}

BevDecoratorIf::BevDecoratorIf(BevNode* child, lua_State* L, int funcIndex)
    : BevDecoratorNode(child, kBevNodeNone, "DecoratorIf"), m_funcRef(LuaCallbacks::refFunction(L, funcIndex))
{
}

// A false condition fails the node without resetting the child.
BevStatus BevDecoratorIf::visit(BevTask* task)
{
    if (!evaluateCondition(task, m_funcRef) || m_child == nullptr)
        return store(task, kBevStatusFailure);
    return store(task, m_child->visit(task));
}

// Swaps Success and Failure; Running and Ready pass through unchanged.
BevStatus BevDecoratorNot::visit(BevTask* task)
{
    if (m_child == nullptr)
        return store(task, kBevStatusFailure);
    BevStatus r = m_child->visit(task);
    if (r == kBevStatusSuccess)
        r = kBevStatusFailure;
    else if (r == kBevStatusFailure)
        r = kBevStatusSuccess;
    return store(task, r);
}

// Reports Running whatever the child answers.
BevStatus BevDecoratorRunning::visit(BevTask* task)
{
    if (m_child != nullptr)
        m_child->visit(task);
    return store(task, kBevStatusRunning);
}

// Replaces the base name with one that carries the id; eventId 7 gives "DecoratorEvent:7".
BevDecoratorEvent::BevDecoratorEvent(BevNode* child, int32_t eventId, lua_State* L, int funcIndex)
    : BevDecoratorNode(child, kBevNodeEvent, "DecoratorEvent"), m_funcRef(LuaCallbacks::refFunction(L, funcIndex)),
      m_eventId(eventId)
{
    char name[32];
    snprintf(name, sizeof(name), "DecoratorEvent:%d", static_cast<int>(eventId));
    m_name = name;
}

// While waiting untriggered, it returns Ready without storing anything. Once triggered it becomes
// Running and visits the child. A finished status is returned again without visiting the child.
BevStatus BevDecoratorEvent::visit(BevTask* task)
{
    const BevStatus s = status(task);
    if (s == kBevStatusReady) {
        if (!task->getRunData(m_nodeId).bTriggered)
            return kBevStatusReady;
        store(task, kBevStatusRunning);
    } else if (s != kBevStatusRunning) {
        return s;
    }
    if (m_child == nullptr)
        return store(task, kBevStatusFailure);
    return store(task, m_child->visit(task));
}

// The trigger is cleared after every tick's step, so it affects only the next visit.
bool BevDecoratorEvent::step(BevTask* task)
{
    const bool wasReset = BevDecoratorNode::step(task);
    task->getRunData(m_nodeId).bTriggered = false;
    return wasReset;
}

void BevDecoratorEvent::onReset(BevTask* task)
{
    task->getRunData(m_nodeId).bTriggered = false;
}

// The event function gets the bound table and the event value, and its results are discarded. A
// Running child is then reset so the handler restarts, and the trigger is set last.
void BevDecoratorEvent::triggerEvent(BevTask* task, int eventLuaIndex)
{
    if (m_funcRef != -1) {
        lua_State* L = BevTask::m_luaState;
        task->pushBindLuaTable(L);
        lua_pushvalue(L, eventLuaIndex);
        task->callFunction(m_funcRef, 2, 0);
    }
    if (m_child != nullptr && status(task) == kBevStatusRunning)
        m_child->reset(task);
    task->getRunData(m_nodeId).bTriggered = true;
}
