#include "Common/Fsm/FsmTaskL.h"

#include "Common/Assert.h"
#include "Common/Fsm/FsmStateGraphL.h"
#include "Common/Fsm/FsmStateL.h"
#include "Common/Fsm/FsmTask.h"

namespace {

typedef FsmTask::StateName StateName;

// A state name argument: none for nil or absent, a string (or a number in its string form), else the
// standard argument error.
StateName optionalName(lua_State* L, int index)
{
    size_t length = 0;
    const char* name = luaL_optlstring(L, index, nullptr, &length);
    return name == nullptr ? StateName() : StateName(name, length);
}

// An event id argument: an integer (argument error otherwise), its low 32 bits.
int32_t eventIdArgument(lua_State* L, int index)
{
    return static_cast<int32_t>(static_cast<uint32_t>(luaL_checkinteger(L, index)));
}

// The integer value of an argument; 0 for a value without one.
lua_Integer integerOrZero(lua_State* L, int index)
{
    return lua_tointeger(L, index);
}

// The live task in the box at 1 for an operation that would pull something from under a running
// callback of that task: raises while the task is busy.
FsmTask* idleTask(lua_State* L, const char* operation)
{
    FsmTask* task = FsmTask::check(L, 1);
    if (task != nullptr && task->isBusy())
        luaL_error(L, "fsm task cannot %s inside its own callback", operation);
    return task;
}

void pushStateName(lua_State* L, const FsmState* state)
{
    lua_pushlstring(L, state->getName().data(), state->getName().size());
}

int taskBind(lua_State* L)
{
    FsmTask* task = FsmTask::check(L, 1);
    if (task == nullptr)
        return 0;
    LUA_CHECK_TEXT(L, !task->isBound(), "false");
    LUA_CHECK_TEXT(L, lua_istable(L, 2), "false");
    task->bindLuaTable(L, 2);
    return 0;
}

int taskUnbind(lua_State* L)
{
    if (FsmTask* task = idleTask(L, "unbind"))
        task->unbindLuaTable(L);
    return 0;
}

int taskBindGraph(lua_State* L)
{
    if (FsmTask* task = idleTask(L, "change its graph"))
        task->bindGraph(FsmStateGraph::check(L, 2));
    return 0;
}

int taskVisit(lua_State* L)
{
    const uint32_t dt = static_cast<uint32_t>(integerOrZero(L, 2));
    const int64_t unixtime = integerOrZero(L, 3);
    FsmTask* task = FsmTask::check(L, 1);
    if (task == nullptr)
        return 0;
    const int64_t sleepTime = task->visit(L, dt, unixtime);
    if (sleepTime < 0)
        return 0;
    lua_pushinteger(L, sleepTime);
    return 1;
}

int taskReset(lua_State* L)
{
    if (FsmTask* task = idleTask(L, "reset"))
        task->reset(L, 2);
    return 0;
}

int taskAddDelayEvent(lua_State* L)
{
    const StateName name = optionalName(L, 2);
    const int32_t eventId = eventIdArgument(L, 3);
    if (FsmTask* task = FsmTask::check(L, 1))
        task->addDelayEvent(L, name, eventId, 4, 5, 6);
    return 0;
}

int taskHandleDelayEvents(lua_State* L)
{
    if (FsmTask* task = FsmTask::check(L, 1))
        task->handleDelayEvents(L);
    return 0;
}

int taskHandleEvent(lua_State* L)
{
    const StateName name = optionalName(L, 2);
    const int32_t eventId = eventIdArgument(L, 3);
    lua_settop(L, 4);
    FsmTask* task = FsmTask::check(L, 1);
    lua_pushboolean(L, task != nullptr && task->handleEvent(L, name, eventId, 4));
    return 1;
}

int taskCanHandleEvent(lua_State* L)
{
    const int32_t eventId = eventIdArgument(L, 2);
    FsmTask* task = FsmTask::check(L, 1);
    lua_pushinteger(L, task != nullptr && task->canHandleEvent(eventId) ? 1 : 0);
    return 1;
}

int taskChangeState(lua_State* L)
{
    const StateName name = optionalName(L, 2);
    lua_settop(L, 4);
    FsmTask* task = FsmTask::check(L, 1);
    if (task == nullptr)
        return 0;
    LUA_CHECK_TEXT(L, task->getGraph() != nullptr, "false");
    FsmState* target = task->findState(name);
    LUA_CHECK_TEXT(L, target != nullptr, "false");
    task->changeState(L, target, 3, 4);
    return 0;
}

int taskGetCurrentStateName(lua_State* L)
{
    FsmTask* task = FsmTask::check(L, 1);
    if (task == nullptr || task->getCurrentState() == nullptr)
        return 0;
    pushStateName(L, task->getCurrentState());
    return 1;
}

int taskGetChangingStateName(lua_State* L)
{
    FsmTask* task = FsmTask::check(L, 1);
    if (task == nullptr || task->getChangingState() == nullptr)
        return 0;
    pushStateName(L, task->getChangingState());
    return 1;
}

int taskIsChanging(lua_State* L)
{
    FsmTask* task = FsmTask::check(L, 1);
    lua_pushboolean(L, task != nullptr && task->getChangingState() != nullptr);
    return 1;
}

int taskSetTimeout(lua_State* L)
{
    FsmTask* task = FsmTask::check(L, 1);
    if (task == nullptr)
        return 0;
    if (lua_type(L, 2) == LUA_TNIL)
        task->setTimeout(-1);
    else
        task->setTimeout(static_cast<int32_t>(static_cast<uint32_t>(integerOrZero(L, 2))));
    return 0;
}

int taskGetTimeout(lua_State* L)
{
    FsmTask* task = FsmTask::check(L, 1);
    if (task == nullptr || task->getTimeout() < 0)
        return 0;
    lua_pushinteger(L, task->getTimeout());
    return 1;
}

int taskGetSleepTime(lua_State* L)
{
    FsmTask* task = FsmTask::check(L, 1);
    if (task == nullptr || task->getSleepTime() < 0)
        return 0;
    lua_pushinteger(L, task->getSleepTime());
    return 1;
}

// "__gc", also reachable as a method: the box lets go of the task first, so that the release
// functions run by the unbinding see a dead box, then the task is unbound and destroyed.
int taskCollect(lua_State* L)
{
    FsmTask* task = idleTask(L, "be destroyed");
    if (task == nullptr)
        return 0;
    LuaHelper::gc(L, LuaKind<FsmTask>::boxes);
    task->unbindLuaTable(L);
    delete task;
    return 0;
}

}  // namespace

void make_fsmtaskmt(lua_State* L)
{
    static const luaL_Reg methods[] = {
        {"bind", taskBind},
        {"unbind", taskUnbind},
        {"bindGraph", taskBindGraph},
        {"visit", taskVisit},
        {"reset", taskReset},
        {"addDelayEvent", taskAddDelayEvent},
        {"handleDelayEvents", taskHandleDelayEvents},
        {"handleEvent", taskHandleEvent},
        {"canHandleEvent", taskCanHandleEvent},
        {"changeState", taskChangeState},
        {"getCurrentStateName", taskGetCurrentStateName},
        {"getChangingStateName", taskGetChangingStateName},
        {"isChanging", taskIsChanging},
        {"setTimeout", taskSetTimeout},
        {"getTimeout", taskGetTimeout},
        {"getSleepTime", taskGetSleepTime},
        {"__gc", taskCollect},
        {nullptr, nullptr},
    };
    FsmTask::open(L, methods);
}

int lfsm_newTask(lua_State* L)
{
    if (lua_gettop(L) < 2)
        return 0;
    LUA_CHECK_TEXT(L, lua_isfunction(L, 1), "m_addTagFunc != (-1)");
    LUA_CHECK_TEXT(L, lua_isfunction(L, 2), "m_removeTagFunc != (-1)");
    lua_settop(L, 2);  // the box made first goes above the two functions the task reads
    FsmTask::pushNew(L, [L] { return ONEW FsmTask(L, 1, 2); });
    return 1;
}
