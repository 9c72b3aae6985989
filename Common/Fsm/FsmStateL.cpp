/*
 * Implements states and the registry-reference helpers they share with graphs. A state holds
 * references to four optional callbacks (-1 when absent), per-event handlers, and timelines kept
 * in ascending time order. Its lifetime is a reference count: it starts at 1 for its script box,
 * and each graph that adds it takes one more. Every callback runs through the task:
 * pushFunctionAndBindTable pushes the function and the task's bound table, and callFunction runs
 * them with that argument count. updateTimeline walks the timelines using the task's timeline
 * index and time in state.
 */
#include "Common/Fsm/FsmStateL.h"

#include "Common/Fsm/FsmTask.h"

// ---------------------------------------------------------------------------------------------------
// Registry references
// ---------------------------------------------------------------------------------------------------

void FsmRefs::setEvent(lua_State* L, Orvo::map<int32_t, int32_t>::type& events, int32_t eventId, int index)
{
    // When refFunction yields -1 nothing changes, so an earlier handler for eventId survives.
    const int32_t ref = LuaCallbacks::refFunction(L, index);
    if (ref == -1)
        return;
    auto found = events.find(eventId);
    if (found == events.end()) {
        events.emplace(eventId, ref);
        return;
    }
    // The old reference is released only after the new one is taken, so the map never holds a
    // released reference.
    luaL_unref(L, LUA_REGISTRYINDEX, found->second);
    found->second = ref;
}

void FsmRefs::releaseEvents(lua_State* L, Orvo::map<int32_t, int32_t>::type& events)
{
    // Every reference is released before the map is cleared, so none is lost.
    for (const auto& event : events)
        luaL_unref(L, LUA_REGISTRYINDEX, event.second);
    events.clear();
}

// ---------------------------------------------------------------------------------------------------
// FsmState
// ---------------------------------------------------------------------------------------------------

FsmState::FsmState(lua_State* L, std::string_view name, int onEnterFuncIndex, int onExitFuncIndex,
                   int onUpdateFuncIndex, int onTimeoutFuncIndex)
    : m_refCount(1),
      m_name(name.data(), name.size()),
      m_onEnterFunc(LuaCallbacks::refFunction(L, onEnterFuncIndex)),
      m_onExitFunc(LuaCallbacks::refFunction(L, onExitFuncIndex)),
      m_onUpdateFunc(LuaCallbacks::refFunction(L, onUpdateFuncIndex)),
      m_onTimeoutFunc(LuaCallbacks::refFunction(L, onTimeoutFuncIndex))
{
}

FsmState::~FsmState()
{
    // releaseRef can delete the state without a lua_State in hand, so the destructor fetches the
    // shared one.
    lua_State* L = FsmTask::getLuaState();
    // luaL_unref ignores -1.
    luaL_unref(L, LUA_REGISTRYINDEX, m_onEnterFunc);
    luaL_unref(L, LUA_REGISTRYINDEX, m_onExitFunc);
    luaL_unref(L, LUA_REGISTRYINDEX, m_onUpdateFunc);
    luaL_unref(L, LUA_REGISTRYINDEX, m_onTimeoutFunc);
    removeAllEvents(L);
    removeAllTimelines(L);
    detach(L, this);
}

void FsmState::releaseRef()
{
    // The box's reference and one per graph each end in a call here; the last one deletes the
    // state.
    if (--m_refCount <= 0)
        delete this;
}

void FsmState::addEvent(lua_State* L, int32_t eventId, int eventFuncIndex)
{
    FsmRefs::setEvent(L, m_events, eventId, eventFuncIndex);
}

void FsmState::addTimeline(lua_State* L, uint32_t time, int funcIndex)
{
    // A callback that cannot be referenced adds no timeline.
    const int32_t ref = LuaCallbacks::refFunction(L, funcIndex);
    if (ref == -1)
        return;
    auto at = m_timelines.begin();
    // Insertion goes before the first entry whose time is not smaller, so a new entry precedes
    // older ones of equal time: adding 20 to [10, 20, 30] puts it at index 1.
    while (at != m_timelines.end() && at->time < time)
        ++at;
    m_timelines.insert(at, Timeline{time, ref});
}

void FsmState::removeAllEvents(lua_State* L)
{
    FsmRefs::releaseEvents(L, m_events);
}

void FsmState::removeAllTimelines(lua_State* L)
{
    for (const Timeline& timeline : m_timelines)
        luaL_unref(L, LUA_REGISTRYINDEX, timeline.funcRef);
    m_timelines.clear();
}

void FsmState::onEnter(lua_State* L, FsmTask* task, int paramLuaIndex)
{
    // An absent callback, or a function that cannot be pushed, runs nothing.
    if (m_onEnterFunc == -1)
        return;
    if (!task->pushFunctionAndBindTable(L, m_onEnterFunc))
        return;
    // The callback receives the bound table and a copy of the entry parameter.
    lua_pushvalue(L, paramLuaIndex);
    task->callFunction(L, 2);
}

void FsmState::onExit(lua_State* L, FsmTask* task)
{
    if (m_onExitFunc == -1)
        return;
    if (!task->pushFunctionAndBindTable(L, m_onExitFunc))
        return;
    task->callFunction(L, 1);
}

void FsmState::onUpdate(lua_State* L, FsmTask* task, uint32_t dt, int64_t unixtime)
{
    if (m_onUpdateFunc == -1)
        return;
    if (!task->pushFunctionAndBindTable(L, m_onUpdateFunc))
        return;
    // The callback receives the bound table, the elapsed time and the Unix time.
    lua_pushinteger(L, dt);
    lua_pushinteger(L, unixtime);
    task->callFunction(L, 3);
}

void FsmState::onTimeout(lua_State* L, FsmTask* task)
{
    if (m_onTimeoutFunc == -1)
        return;
    if (!task->pushFunctionAndBindTable(L, m_onTimeoutFunc))
        return;
    task->callFunction(L, 1);
}

bool FsmState::updateTimeline(lua_State* L, FsmTask* task)
{
    // The entry count, taken before any callback runs, shows whether a callback moved the task
    // into a state.
    const uint64_t entries = task->getStateEntries();
    for (;;) {
        // Read afresh on every step: a callback may have added timelines or moved the index.
        const int32_t index = task->getTimelineIndex();
        if (index < 0 || static_cast<size_t>(index) >= m_timelines.size() ||
            task->getTimeInState() < m_timelines[index].time)
            return true;
        const bool last = static_cast<size_t>(index) + 1 >= m_timelines.size();
        // The index is advanced before the callback, so a timeline that fails to push or that
        // re-reads the index is not run twice. With times 100 and 200, index 0 and 250 in state,
        // both run, the index ends at -1, and the loop returns true.
        task->setTimelineIndex(last ? -1 : index + 1);
        const int32_t ref = m_timelines[index].funcRef;
        if (!task->pushFunctionAndBindTable(L, ref))
            continue;
        task->callFunction(L, 1);
        // A changed entry count means a callback entered a state, so the walk stops and returns
        // false rather than using this state's timelines.
        if (task->getStateEntries() != entries)
            return false;
    }
}

bool FsmState::handleEvent(lua_State* L, FsmTask* task, std::string_view stateName, int32_t eventId,
                           int eventLuaIndex)
{
    // A view with null data matches any state; otherwise the name must equal this state's.
    if (stateName.data() != nullptr && stateName != std::string_view(m_name))
        return false;
    const auto found = m_events.find(eventId);
    if (found == m_events.end())
        return false;
    // A handler that is not a function any more is reported and counts as found.
    if (task->pushFunctionAndBindTable(L, found->second)) {
        lua_pushvalue(L, eventLuaIndex);
        task->callFunction(L, 2);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Script binding
// ---------------------------------------------------------------------------------------------------

namespace {

int stateGetName(lua_State* L)
{
    FsmState* state = FsmState::check(L, 1);
    if (state == nullptr)
        return 0;
    lua_pushlstring(L, state->getName().data(), state->getName().size());
    return 1;
}

int stateAddTag(lua_State* L)
{
    const lua_Integer tag = luaL_checkinteger(L, 2);
    if (FsmState* state = FsmState::check(L, 1))
        state->addTag(static_cast<int32_t>(static_cast<uint32_t>(tag)));
    return 0;
}

int stateAddEvent(lua_State* L)
{
    const lua_Integer eventId = luaL_checkinteger(L, 2);
    if (FsmState* state = FsmState::check(L, 1))
        state->addEvent(L, static_cast<int32_t>(static_cast<uint32_t>(eventId)), 3);
    return 0;
}

int stateAddTimeline(lua_State* L)
{
    const lua_Integer time = luaL_checkinteger(L, 2);
    if (FsmState* state = FsmState::check(L, 1))
        state->addTimeline(L, static_cast<uint32_t>(time), 3);
    return 0;
}

// "__gc", also reachable as a method: the box's reference is given back once.
int stateCollect(lua_State* L)
{
    FsmState* state = FsmState::check(L, 1);
    if (state == nullptr)
        return 0;
    LuaHelper::gc(L, LuaKind<FsmState>::boxes);
    // The state is deleted here unless a graph still holds a reference.
    state->releaseRef();
    return 0;
}

}  // namespace

void make_fsmstatemt(lua_State* L)
{
    static const luaL_Reg methods[] = {
        {"getName", stateGetName},
        {"addTag", stateAddTag},
        {"addEvent", stateAddEvent},
        {"addTimeline", stateAddTimeline},
        {"__gc", stateCollect},
        {nullptr, nullptr},
    };
    FsmState::open(L, methods);
}

int lfsm_newState(lua_State* L)
{
    // Without arguments the call returns nothing to the script.
    if (lua_gettop(L) == 0)
        return 0;
    size_t length = 0;
    const char* name = luaL_checklstring(L, 1, &length);
    // Missing callback arguments become nil, so indices 2 to 5 always exist when the constructor
    // reads them.
    lua_settop(L, 5);  // the box made first goes above the five arguments the state reads
    FsmState::pushNew(L, [&] { return ONEW FsmState(L, std::string_view(name, length), 2, 3, 4, 5); });
    return 1;
}
