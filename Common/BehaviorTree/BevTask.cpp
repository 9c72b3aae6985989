/*
 * Runs one task over a shared tree. bindTree fills one record per node and runs the init
 * callbacks. visit, reset and pushEvent each wrap their root or decorator call in
 * beginCallbacks/endCallbacks, which nest callback frames and keep the task and its tree busy.
 * Tasks link themselves into their tree's list through joinTree and leaveTree. Per-node script
 * tables live as registry references in the records until clearAllRunDataTable releases them.
 */
#include "Common/BehaviorTree/BevTask.h"

#include "Common/Assert.h"
#include "Common/BehaviorTree/BevNode.h"
#include "Common/BehaviorTree/BevTree.h"

lua_State* BevTask::m_luaState = nullptr;

namespace {
// Stack slots a task operation may need on m_luaState beyond what callbacks take for themselves.
const int kStackRoom = 8;
}  // namespace

BevTask::BevTask()
    : m_bevTree(nullptr), m_prevOnTree(nullptr), m_nextOnTree(nullptr), m_busy(0),
      m_destroyWhenIdle(false)
{
}

BevTask::~BevTask()
{
    // destroy defers a busy task to endCallbacks, so deletion happens only at depth 0.
    ASSERT(m_busy == 0);
    lua_State* L = m_luaState;
    // The releases need the script state; unlinking from the tree does not, so leaveTree runs
    // either way.
    if (L != nullptr) {
        unbindLuaTable(L);
        LuaBox<BevTask>::detach(L, this);
    }
    leaveTree();
}

BevTask::RunData& BevTask::outOfRange()
{
    REPORT_FAILED_CHECK("nodeId < (uint)m_runData.size()");
    static RunData scratch;
    // The scratch record is reset on each call, so a caller that wrote into it earlier never sees
    // those values; its status reads back as Ready.
    scratch = RunData();
    return scratch;
}

bool BevTask::isRunnable() const
{
    // Record count must equal the tree's node count, so every node id of the tree indexes a real
    // record; bindTree makes them equal.
    return m_bevTree != nullptr && m_bevTree->getRoot() != nullptr && !m_runData.empty() &&
           m_runData.size() == m_bevTree->getNodeCount();
}

bool BevTask::beginCallbacks(Frame& frame)
{
    lua_State* L = m_luaState;
    // Checked before any state changes, so a refused operation leaves m_frame, m_busy and the
    // tree's depth untouched.
    if (!isRunnable() || !lua_checkstack(L, kStackRoom))
        return false;
    frame.tree = m_bevTree;
    // The outer frame is saved so that a callback ticking this task again nests; endCallbacks puts
    // it back.
    frame.outer = m_frame;
    m_frame = openCallbackFrame(L, m_bindTable);
    ++m_busy;
    frame.tree->enter();
    return true;
}

void BevTask::endCallbacks(Frame& frame)
{
    closeCallbackFrame(m_luaState, m_frame);
    m_frame = frame.outer;
    --m_busy;
    // The tree is left through frame.tree, captured at the start, and before the task may delete
    // itself; if leaving deletes the tree, its destructor only unlinks this still-live task.
    frame.tree->leave();
    if (m_busy == 0 && m_destroyWhenIdle)
        delete this;
}

void BevTask::joinTree(BevTree* btree)
{
    m_bevTree = btree;
    m_prevOnTree = nullptr;
    // Pushes this task at the head of the tree's list: after A then B join, the list reads B, A.
    m_nextOnTree = btree->firstTask();
    if (m_nextOnTree != nullptr)
        m_nextOnTree->m_prevOnTree = this;
    btree->setFirstTask(this);
}

void BevTask::leaveTree()
{
    if (m_bevTree == nullptr)
        return;
    // The head task has no predecessor, so the tree's head pointer moves to the next task instead.
    if (m_prevOnTree != nullptr)
        m_prevOnTree->m_nextOnTree = m_nextOnTree;
    else
        m_bevTree->setFirstTask(m_nextOnTree);
    if (m_nextOnTree != nullptr)
        m_nextOnTree->m_prevOnTree = m_prevOnTree;
    m_prevOnTree = m_nextOnTree = nullptr;
    m_bevTree = nullptr;
}

void BevTask::forgetTree(lua_State* L)
{
    if (L != nullptr)
        clearAllRunDataTable(L);
    m_runData.clear();
    // leaveTree removes this task from the head of the tree's list, which lets BevTree's
    // destructor loop until the list is empty.
    leaveTree();
}

void BevTask::bindTree(lua_State* L, BevTree* btree)
{
    // Tables from an earlier binding are released first, so even rebinding the same tree gives
    // every generic leaf a fresh init.
    if (!m_runData.empty())
        clearAllRunDataTable(L);
    if (btree != m_bevTree) {
        leaveTree();
        joinTree(btree);
    }
    // Sized before any callback so isRunnable holds and init functions can store their tables by
    // node id.
    m_runData.assign(btree->getNodeCount(), RunData());
    BevNode* root = btree->getRoot();
    if (root == nullptr) {
        REPORT_FAILED_CHECK("root != __null");
        return;
    }
    Frame frame;
    if (!beginCallbacks(frame))
        return;
    root->initTask(this);
    endCallbacks(frame);
}

void BevTask::visit()
{
    Frame frame;
    if (!beginCallbacks(frame))
        return;
    BevNode* root = frame.tree->getRoot();
    // visit and step share one frame, so both see the same bound table and handler.
    root->visit(this);
    root->step(this);
    endCallbacks(frame);
}

void BevTask::reset()
{
    Frame frame;
    if (!beginCallbacks(frame))
        return;
    frame.tree->getRoot()->reset(this);
    endCallbacks(frame);
}

bool BevTask::pushEvent(int32_t eventId, int eventLuaIndex)
{
    if (m_bevTree == nullptr) {
        REPORT_FAILED_CHECK("m_bevTree != __null");
        return false;
    }
    // Looked up before beginCallbacks, so an unknown id opens no frame and answers false.
    BevDecoratorEvent* node = m_bevTree->getEventNode(eventId);
    Frame frame;
    if (node == nullptr || !beginCallbacks(frame))
        return false;
    node->triggerEvent(this, eventLuaIndex);
    endCallbacks(frame);
    return true;
}

uint32_t BevTask::getSleepTime()
{
    if (!isRunnable())
        return 0;
    return m_bevTree->getRoot()->getTreeSleepTime(this);
}

void BevTask::bindLuaTable(lua_State* L, int tableIndex)
{
    LUA_CHECK_TEXT(L, !m_bindTable.isBound() && lua_istable(L, tableIndex), "false");
    m_bindTable.bind(L, tableIndex);
}

void BevTask::unbindLuaTable(lua_State* L)
{
    m_bindTable.unbind(L);
    clearAllRunDataTable(L);
}

void BevTask::pushBindLuaTable(lua_State* L)
{
    if (!m_bindTable.isBound()) {
        REPORT_FAILED_CHECK("false");
        lua_pushnil(L);
        return;
    }
    // Inside an operation the bound table already sits on the stack in the frame, so it is copied
    // from there rather than read from the registry.
    if (m_frame.table != 0)
        lua_pushvalue(L, m_frame.table);
    else
        m_bindTable.push(L);
}

void BevTask::bindRunDataTable(uint32_t nodeId, lua_State* L, int tableIndex)
{
    // A record holds at most one table; a second one for the same node is refused.
    if (getRunData(nodeId).luaTableRef != -1 || !lua_istable(L, tableIndex)) {
        REPORT_FAILED_CHECK("false");
        return;
    }
    lua_pushvalue(L, tableIndex);
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    getRunData(nodeId).luaTableRef = ref;
}

void BevTask::clearAllRunDataTable(lua_State* L)
{
    for (RunData& data : m_runData) {
        if (data.luaTableRef != -1) {
            luaL_unref(L, LUA_REGISTRYINDEX, data.luaTableRef);
            data.luaTableRef = -1;
        }
    }
    // Dropping the records makes the task unrunnable until bindTree assigns new ones.
    m_runData.clear();
}

bool BevTask::callFunction(int ref, int nargs, int nresults)
{
    lua_State* L = m_luaState;
    if (lua_rawgeti(L, LUA_REGISTRYINDEX, ref) != LUA_TFUNCTION) {
        // The pushed value and the nargs arguments are popped, so the stack drops back to its
        // height before the arguments were pushed.
        lua_pop(L, nargs + 1);
        LuaHelper::printError(L, "[LUA ERROR] function refid '%d' does not reference a Lua function", ref);
        return false;
    }
    // Moves the function below its arguments, the layout a protected call expects.
    lua_insert(L, -(nargs + 1));
    return LuaHelper::callWithHandler(L, nargs, nresults, m_frame.handler);
}

bool BevTask::isReachableBox(lua_State* L, void* obj, const char* ubox)
{
    bool reachable = false;
    if (lua_getfield(L, LUA_REGISTRYINDEX, ubox) == LUA_TTABLE) {
        lua_rawgetp(L, -1, obj);
        // True only when the registry's box table maps obj to the very value at index 1.
        reachable = lua_rawequal(L, -1, 1);
        lua_pop(L, 1);
    }
    // Pops the box table, or whatever non-table value lua_getfield pushed.
    lua_pop(L, 1);
    return reachable;
}

void BevTask::push(lua_State* L, BevTask* task)
{
    LuaBox<BevTask>::push(L, task);
}

BevTask* BevTask::check(lua_State* L, int index)
{
    return LuaBox<BevTask>::check(L, index);
}

int BevTask::destroy(lua_State* L)
{
    BevTask* task = check(L, 1);
    if (task == nullptr)
        return 0;
    // A busy task is never deleted here: a script's direct call raises, and the collector's call
    // forgets the box and leaves deletion to the last endCallbacks.
    if (task->isBusy()) {
        if (isReachableBox(L, task, LuaKind<BevTask>::boxes))
            luaL_error(L, "behaviour tree task cannot be destroyed while it runs");
        LuaHelper::gc(L, LuaKind<BevTask>::boxes);
        task->destroyWhenIdle();
        return 0;
    }
    LuaHelper::gc(L, LuaKind<BevTask>::boxes);
    delete task;
    return 0;
}
