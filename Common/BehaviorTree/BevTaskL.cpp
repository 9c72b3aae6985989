/*
 * Script methods of tasks. Each one checks its task at index 1 and does nothing for a dead one.
 * bind, unbind and bindTree go through idleTask, so they raise before touching a busy task.
 * pushEvent moves the event's value onto the shared state, where the callbacks run.
 */
#include "Common/BehaviorTree/BevTaskL.h"

#include "Common/BehaviorTree/BevNode.h"
#include "Common/BehaviorTree/BevTask.h"
#include "Common/BehaviorTree/BevTree.h"

namespace {

// The task at index 1 for an operation that replaces or releases what its callbacks may be using:
// raises while it is busy.
BevTask* idleTask(lua_State* L)
{
    BevTask* task = BevTask::check(L, 1);
    if (task != nullptr && task->isBusy())
        luaL_error(L, "behaviour tree task cannot be rebound or unbound while it runs");
    return task;
}

int newTask(lua_State* L)
{
    // The box owns the new task from here on; its "__gc" destroys it.
    LuaBox<BevTask>::pushNew(L, [] { return ONEW BevTask(); });
    return 1;
}

int bind(lua_State* L)
{
    BevTask* task = idleTask(L);
    if (task != nullptr)
        task->bindLuaTable(L, 2);
    return 0;
}

int unbind(lua_State* L)
{
    BevTask* task = idleTask(L);
    if (task != nullptr)
        task->unbindLuaTable(L);
    return 0;
}

int bindTree(lua_State* L)
{
    BevTask* task = idleTask(L);
    BevTree* tree = BevTree::check(L, 2);
    // A dead task or tree answers false without raising.
    if (task == nullptr || tree == nullptr) {
        lua_pushboolean(L, 0);
        return 1;
    }
    task->bindTree(L, tree);
    lua_pushboolean(L, 1);
    return 1;
}

int visit(lua_State* L)
{
    BevTask* task = BevTask::check(L, 1);
    if (task != nullptr)
        task->visit();
    return 0;
}

int reset(lua_State* L)
{
    BevTask* task = BevTask::check(L, 1);
    if (task != nullptr)
        task->reset();
    return 0;
}

// The event's value travels to the top of BevTask::m_luaState, where the event function is called,
// also when the caller is a coroutine.
int pushEvent(lua_State* L)
{
    BevTask* task = BevTask::check(L, 1);
    if (task == nullptr) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const int32_t eventId = static_cast<int32_t>(luaL_checkinteger(L, 2));
    lua_State* M = BevTask::m_luaState;
    // Room is made on the shared state before anything moves, so raising here leaves both stacks
    // as they were.
    if (L != M && !lua_checkstack(M, 1))
        luaL_error(L, "stack overflow");
    // Pins the value at index 3, nil when the caller gave none, so exactly one value is moved.
    lua_settop(L, 3);
    if (L != M)
        lua_xmove(L, M, 1);
    // When L is the shared state the value is already on its top, so this index holds in both
    // cases.
    const int valueIndex = lua_gettop(M);
    const bool found = task->pushEvent(eventId, valueIndex);
    // Drops the event's value whatever the handler did, restoring the shared state's height.
    lua_settop(M, valueIndex - 1);
    lua_pushboolean(L, found);
    return 1;
}

int getSleepTime(lua_State* L)
{
    BevTask* task = BevTask::check(L, 1);
    lua_pushinteger(L, task == nullptr ? 0 : task->getSleepTime());
    return 1;
}

int setNodeSleepTime(lua_State* L)
{
    BevTask* task = BevTask::check(L, 1);
    BevNode* node = BevNode::check(L, 2);
    // The node must belong to the task's tree, so that its node id indexes this task's records.
    if (task == nullptr || node == nullptr || !task->isRunnable() || node->getTree() != task->getTree())
        return 0;
    // A missing or non-numeric third argument gives 0 through lua_tointeger.
    node->setSleepTime(task, static_cast<uint32_t>(lua_tointeger(L, 3)));
    return 0;
}

}  // namespace

const luaL_Reg kBevTaskConstructors[] = {
    {"newTask", newTask},
    {nullptr, nullptr},
};

void make_bevtaskmt(lua_State* L)
{
    static const luaL_Reg methods[] = {
        {"bind", bind},
        {"unbind", unbind},
        {"bindTree", bindTree},
        {"visit", visit},
        {"reset", reset},
        {"pushEvent", pushEvent},
        {"getSleepTime", getSleepTime},
        {"setNodeSleepTime", setNodeSleepTime},
        {"__gc", BevTask::destroy},
        {nullptr, nullptr},
    };
    LuaBox<BevTask>::open(L, methods);
}
