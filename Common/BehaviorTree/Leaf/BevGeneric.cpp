/*
 * Visit and life-cycle calls of the script leaves. Each pushes the task's bound table, calls
 * through BevTask::callFunction and records its outcome with store. A generic leaf also passes its
 * status and per-task table, and checks the answer it gets back.
 */
#include "Common/BehaviorTree/Leaf/BevGeneric.h"

#include "Common/Assert.h"

BevStatus BevCondition::visit(BevTask* task)
{
    return store(task, evaluateCondition(task, m_funcRef) ? kBevStatusSuccess : kBevStatusFailure);
}

BevStatus BevAction::visit(BevTask* task)
{
    if (m_funcRef != -1) {
        task->pushBindLuaTable(BevTask::m_luaState);
        // The result is ignored: the action succeeds whether or not its call worked.
        task->callFunction(m_funcRef, 1, 0);
    }
    return store(task, kBevStatusSuccess);
}

BevGeneric::BevGeneric(lua_State* L, int onVisitFuncIndex, int onInitFuncIndex, int onResetFuncIndex)
    : BevLeafNode(kBevNodeGeneric, "Generic"), m_onInitFunc(LuaCallbacks::refFunction(L, onInitFuncIndex)),
      m_onVisitFunc(LuaCallbacks::refFunction(L, onVisitFuncIndex)), m_onResetFunc(LuaCallbacks::refFunction(L, onResetFuncIndex))
{
}

BevGeneric::~BevGeneric()
{
    unrefFunction(m_onInitFunc);
    unrefFunction(m_onVisitFunc);
    unrefFunction(m_onResetFunc);
}

void BevGeneric::checkVisitFunction(lua_State* L, int onVisitFuncIndex)
{
    LUA_CHECK_TEXT(L, lua_isfunction(L, onVisitFuncIndex), "m_onVisitFunc != (-1)");
}

void BevGeneric::pushRunDataTable(BevTask* task, lua_State* L)
{
    const int32_t ref = task->getRunData(m_nodeId).luaTableRef;
    if (ref == -1)
        lua_pushnil(L);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
}

void BevGeneric::initTask(BevTask* task)
{
    if (m_onInitFunc == -1)
        return;
    lua_State* L = BevTask::m_luaState;
    task->pushBindLuaTable(L);
    // A failed call pushes nothing, so there is nothing to pop.
    if (!task->callFunction(m_onInitFunc, 1, 1))
        return;
    // Only a table becomes the node's per-task table; any other result is just popped.
    if (lua_istable(L, -1))
        task->bindRunDataTable(m_nodeId, L, -1);
    lua_pop(L, 1);
}

BevStatus BevGeneric::visit(BevTask* task)
{
    lua_State* L = BevTask::m_luaState;
    task->pushBindLuaTable(L);
    lua_pushinteger(L, status(task));
    pushRunDataTable(task, L);
    // Starts at -1, so a failed call falls into the range check below, which reports it and stores
    // Failure.
    int32_t ret = -1;
    if (task->callFunction(m_onVisitFunc, 3, 1)) {
        ret = toConditionValue(L, -1);
        lua_pop(L, 1);
    }
    // Only 1 to 4 are statuses: a visit function returning 0 or 5 is reported and stored as
    // Failure.
    if (!(ret >= (int)kBevStatusReady && ret <= (int)kBevStatusFailure)) {
        REPORT_FAILED_CHECK("ret >= (int)kBevStatusReady && ret <= (int)kBevStatusFailure");
        ret = kBevStatusFailure;
    }
    return store(task, static_cast<BevStatus>(ret));
}

void BevGeneric::onReset(BevTask* task)
{
    if (m_onResetFunc == -1)
        return;
    lua_State* L = BevTask::m_luaState;
    task->pushBindLuaTable(L);
    lua_pushinteger(L, status(task));
    pushRunDataTable(task, L);
    // No result is requested, so the stack is left as it was before the arguments.
    task->callFunction(m_onResetFunc, 3, 0);
}
