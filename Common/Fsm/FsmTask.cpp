/*
 * Runs one state machine for a task. It binds the task to a script table and a graph, carries out
 * the change protocol, visits each time slice, and handles events at once or from a queue; script
 * code is reached through pushFunction/pushFunctionAndBindTable and callFunction. An operation
 * that runs several callbacks brackets them with beginCallbacks/endCallbacks and keeps the outer
 * CallFrame in a local, so an operation started from a callback restores it on return. Each path
 * where a callback may drop the current state first takes a reference, then compares
 * m_currentState with it to decide whether to go on. Queued events leave m_delayEvents before
 * their handler runs.
 */
#include "Common/Fsm/FsmTask.h"

#include "Common/Assert.h"
#include "Common/BehaviorTree/BevTask.h"
#include "Common/Fsm/FsmStateGraphL.h"
#include "Common/Fsm/FsmStateL.h"
#include "Common/LuaTableExpand.h"

// m_timeout and m_sleepTime start at -1 (no timeout, no visit yet); the frame starts with a null
// state, so inOwnFrame is false until beginCallbacks.
FsmTask::FsmTask(lua_State* L, int addTagFuncIndex, int removeTagFuncIndex)
    : m_addTagFunc(LuaCallbacks::refFunction(L, addTagFuncIndex)),
      m_removeTagFunc(LuaCallbacks::refFunction(L, removeTagFuncIndex)),
      m_timeout(-1),
      m_timelineIndex(-1),
      m_timeInState(0),
      m_changingState(nullptr),
      m_currentState(nullptr),
      m_stateGraph(nullptr),
      m_busy(0),
      m_stateEntries(0),
      m_sleepTime(-1),
      m_previousInGraph(nullptr),
      m_nextInGraph(nullptr),
      m_frame{nullptr, 0, CallbackFrame()}
{
}

FsmTask::~FsmTask()
{
    lua_State* L = getLuaState();
    // Unbinding comes first, while the graph and the current state are still in place, because the
    // release functions of queued events run during it; the state reference is let go last and may
    // destroy the state.
    unbindLuaTable(L);
    detach(L, this);
    bindGraph(nullptr);
    setCurrentState(nullptr);
}

lua_State* FsmTask::getLuaState()
{
    return BevTask::getLuaState();
}

// ---------------------------------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------------------------------

void FsmTask::bindLuaTable(lua_State* L, int tableIndex)
{
    m_bindTable.bind(L, tableIndex);
}

void FsmTask::pushBindLuaTable(lua_State* L)
{
    // The frame's copy of the table serves only callbacks that the running operation calls itself;
    // a call from inside a callback (higher busy depth) or on another coroutine pushes it from the
    // binding.
    if (m_frame.stack.table != 0 && inOwnFrame(L)) {
        lua_pushvalue(L, m_frame.stack.table);
        return;
    }
    // The caller's argument slot is still filled: nil stands for the missing table.
    if (!m_bindTable.isBound()) {
        REPORT_FAILED_CHECK("false");
        lua_pushnil(L);
        return;
    }
    m_bindTable.push(L);
}

void FsmTask::unbindLuaTable(lua_State* L)
{
    m_bindTable.unbind(L);
    LuaCallbacks::release(L, m_addTagFunc);
    LuaCallbacks::release(L, m_removeTagFunc);
    clearDelayEvents(L);
}

void FsmTask::bindGraph(FsmStateGraph* graph)
{
    // Binding the same graph again does nothing, so the task is never linked twice into one
    // graph's list.
    if (graph == m_stateGraph)
        return;
    if (m_stateGraph != nullptr)
        m_stateGraph->detachTask(this);
    m_stateGraph = graph;
    if (graph != nullptr)
        graph->attachTask(this);
}

FsmState* FsmTask::findState(StateName stateName) const
{
    if (m_stateGraph == nullptr)
        return nullptr;
    // Only null data means no name; an empty, non-null name is looked up as given.
    if (stateName.data() == nullptr)
        return m_stateGraph->getState(m_stateGraph->getDefaultStateName());
    return m_stateGraph->getState(stateName);
}

// ---------------------------------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------------------------------

bool FsmTask::pushFunction(lua_State* L, int ref)
{
    return LuaHelper::pushFunction(L, ref);
}

bool FsmTask::pushFunctionAndBindTable(lua_State* L, int ref)
{
    if (!LuaHelper::pushFunction(L, ref))
        return false;
    pushBindLuaTable(L);
    return true;
}

void FsmTask::callFunction(lua_State* L, int nargs)
{
    // Handler 0 means no message handler. The busy depth rises around the call: an operation begun
    // at depth 0 records 0, and its callbacks run at 1, so their nested calls fail inOwnFrame.
    const int handler = inOwnFrame(L) ? m_frame.stack.handler : 0;
    ++m_busy;
    LuaHelper::callWithHandler(L, nargs, 0, handler);
    --m_busy;
}

// The bound table cannot change while the operation runs: unbinding is refused inside callbacks, and
// binding needs an unbound task, for which nothing is kept here.
FsmTask::CallFrame FsmTask::beginCallbacks(lua_State* L)
{
    const CallFrame outer = m_frame;
    // The recorded depth is m_busy now, so the frame counts as own only at the depth where the
    // operation began.
    m_frame = CallFrame{L, m_busy, openCallbackFrame(L, m_bindTable)};
    return outer;
}

void FsmTask::endCallbacks(lua_State* L, const CallFrame& outer)
{
    // This operation's slots are cleared before the frame that beginCallbacks saved becomes
    // current again.
    closeCallbackFrame(L, m_frame.stack);
    m_frame = outer;
}

void FsmTask::addTag(lua_State* L, int32_t tag)
{
    // A task without an add-tag function (for example after unbinding) skips the call after
    // pushFunction's report.
    if (!pushFunctionAndBindTable(L, m_addTagFunc))
        return;
    lua_pushinteger(L, tag);
    callFunction(L, 2);
}

void FsmTask::removeTag(lua_State* L, int32_t tag)
{
    if (!pushFunctionAndBindTable(L, m_removeTagFunc))
        return;
    lua_pushinteger(L, tag);
    callFunction(L, 2);
}

// ---------------------------------------------------------------------------------------------------
// Changing state
// ---------------------------------------------------------------------------------------------------

void FsmTask::setCurrentState(FsmState* state)
{
    // The new state gains its reference before the old one loses its own, so setting the same
    // state again never drops its count to 0 in between: a count of 1 goes to 2, then back to 1.
    if (state != nullptr)
        state->addRef();
    FsmState* previous = m_currentState;
    m_currentState = state;
    if (previous != nullptr)
        previous->releaseRef();
}

// Exit function, then tag removal, of the state current now; the state is held meanwhile, since a
// callback may change state and drop the task's reference.
void FsmTask::leaveCurrentState(lua_State* L)
{
    FsmState* leaving = m_currentState;
    if (leaving == nullptr)
        return;
    leaving->addRef();
    leaving->onExit(L, this);
    // A callback may append tags to the state: list iterators stay valid.
    for (const int32_t tag : leaving->getTags())
        removeTag(L, tag);
    leaving->releaseRef();
}

bool FsmTask::changeState(lua_State* L, StateName stateName, int paramLuaIndex, int stateTableIndex)
{
    FsmState* target = findState(stateName);
    if (target == nullptr) {
        REPORT_FAILED_CHECK("false");
        return false;
    }
    changeState(L, target, paramLuaIndex, stateTableIndex);
    return true;
}

void FsmTask::changeState(lua_State* L, FsmState* target, int paramLuaIndex, int stateTableIndex)
{
    // Indexes are made absolute first because beginCallbacks pushes two slots; a relative -1 would
    // otherwise point into the frame.
    paramLuaIndex = lua_absindex(L, paramLuaIndex);
    stateTableIndex = lua_absindex(L, stateTableIndex);
    // This change's reference of its target; the change in progress around it, if any, keeps its own.
    target->addRef();
    // If A's enter function changes to B, the changing state is B during B's change, A again when
    // it returns, and null after A's change ends, with B current.
    FsmState* outerTarget = m_changingState;
    m_changingState = target;
    const CallFrame outer = beginCallbacks(L);

    leaveCurrentState(L);
    // The table is cleared only after the exit function, which can still read it.
    lua_table_clear(L, stateTableIndex);
    // The counter rises even when the target is the current state, so a timeline walk notices a
    // self re-entry.
    ++m_stateEntries;
    setCurrentState(target);
    m_timeInState = 0;
    // -1 means that no timeline is pending.
    m_timelineIndex = target->hasTimeline() ? 0 : -1;
    for (const int32_t tag : target->getTags())
        addTag(L, tag);
    target->onEnter(L, this, paramLuaIndex);

    endCallbacks(L, outer);
    m_changingState = outerTarget;
    target->releaseRef();
}

void FsmTask::reset(lua_State* L, int stateTableIndex)
{
    stateTableIndex = lua_absindex(L, stateTableIndex);
    const CallFrame outer = beginCallbacks(L);
    // Queued events go to the state they were meant for before it is left; with no current state
    // they stay queued.
    if (m_currentState != nullptr)
        deliverDelayEvents(L);
    leaveCurrentState(L);
    lua_table_clear(L, stateTableIndex);
    endCallbacks(L, outer);
    setCurrentState(nullptr);
    m_timeout = -1;
    m_timelineIndex = -1;
    m_timeInState = 0;
}

// ---------------------------------------------------------------------------------------------------
// Visiting
// ---------------------------------------------------------------------------------------------------

int64_t FsmTask::visit(lua_State* L, uint32_t dt, int64_t unixtime)
{
    FsmState* state = m_currentState;
    if (state != nullptr) {
        // Held so that comparing it with the current state stays meaningful whatever the callbacks do.
        state->addRef();
        // A frame is set up only when events are queued at the start; otherwise the visit's
        // callbacks run with handler 0.
        if (!m_delayEvents.empty()) {
            const CallFrame outer = beginCallbacks(L);
            visitState(L, state, dt, unixtime);
            endCallbacks(L, outer);
        } else {
            visitState(L, state, dt, unixtime);
        }
        state->releaseRef();
    }
    // With no current state the result is the timeout if one is set, else -1.
    m_sleepTime = nextSleepTime();
    return m_sleepTime;
}

void FsmTask::visitState(lua_State* L, FsmState* state, uint32_t dt, int64_t unixtime)
{
    m_timeInState += dt;
    if (m_timeout >= 0) {
        // In 64 bits a large dt cannot wrap: a timeout of 5 with dt 4000000000 gives a negative
        // left, so the timeout fires.
        const int64_t left = static_cast<int64_t>(m_timeout) - static_cast<int64_t>(dt);
        if (left > 0) {
            m_timeout = static_cast<int32_t>(left);
        } else {
            m_timeout = -1;
            state->onTimeout(L, this);
            // Timelines and update belong to the old state, so a change made by the timeout
            // function ends the visit.
            if (m_currentState != state)
                return;
        }
    }
    // An early return leaves queued events for the next delivery.
    if (!state->updateTimeline(L, this))
        return;
    if (state->hasUpdateFunc()) {
        state->onUpdate(L, this, dt, unixtime);
        if (m_currentState != state)
            return;
    }
    deliverDelayEvents(L);
}

int64_t FsmTask::nextSleepTime() const
{
    const FsmState* state = m_currentState;
    // A state with an update function must be visited every slice.
    if (state != nullptr && state->hasUpdateFunc())
        return 0;
    int64_t untilTimeline = -1;
    if (state != nullptr && m_timelineIndex >= 0 && static_cast<size_t>(m_timelineIndex) < state->getTimelineCount()) {
        const int32_t time = static_cast<int32_t>(state->getTimeline(m_timelineIndex).time);
        if (time >= 0) {
            // A timeline at 100 with 30 spent in the state waits 70; with 120 spent it is due now
            // (0).
            untilTimeline = static_cast<int64_t>(time) - static_cast<int64_t>(m_timeInState);
            if (untilTimeline < 0)
                untilTimeline = 0;
        }
    }
    if (m_timeout < 0)
        return untilTimeline;
    // A timeout of 50 and a timeline wait of 70 give 50; with no timeline wait the timeout alone
    // counts.
    return untilTimeline == -1 || m_timeout < untilTimeline ? m_timeout : untilTimeline;
}

// ---------------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------------

bool FsmTask::handleEvent(lua_State* L, StateName stateName, int32_t eventId, int eventLuaIndex)
{
    eventLuaIndex = lua_absindex(L, eventLuaIndex);
    // A handler that was not found in the state (no handler, or another state was named) falls
    // through to the graph.
    if (FsmState* state = m_currentState) {
        // Held: the handler may change state.
        state->addRef();
        const bool handled = state->handleEvent(L, this, stateName, eventId, eventLuaIndex);
        state->releaseRef();
        if (handled)
            return true;
    }
    // The graph's handlers ignore stateName.
    return m_stateGraph != nullptr && m_stateGraph->handleEvent(L, this, eventId, eventLuaIndex);
}

bool FsmTask::canHandleEvent(int32_t eventId) const
{
    // Without a current state any event counts as handled.
    if (m_currentState == nullptr || m_currentState->hasEvent(eventId))
        return true;
    return m_stateGraph != nullptr && m_stateGraph->hasEvent(eventId);
}

void FsmTask::addDelayEvent(lua_State* L, StateName stateName, int32_t eventId, int eventLuaIndex,
                            int eventReleaseFuncIndex, int eventReleaseDataIndex)
{
    // A non-table queues nothing, and its release function is not called.
    if (!lua_istable(L, eventLuaIndex))
        return;
    DelayEvent event;
    if (stateName.data() != nullptr)
        event.stateName.assign(stateName.data(), stateName.size());
    event.eventId = eventId;
    lua_pushvalue(L, eventLuaIndex);
    // Registry references keep the values alive after the caller's stack is gone.
    event.eventRef = luaL_ref(L, LUA_REGISTRYINDEX);
    event.eventReleaseFuncRef = LuaCallbacks::refFunction(L, eventReleaseFuncIndex);
    event.eventReleaseDataRef = -1;
    if (lua_istable(L, eventReleaseDataIndex)) {
        lua_pushvalue(L, eventReleaseDataIndex);
        event.eventReleaseDataRef = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    m_delayEvents.push_back(std::move(event));
}

void FsmTask::releaseDelayEvent(lua_State* L, DelayEvent& event)
{
    // The event table's reference is dropped before the release function runs.
    luaL_unref(L, LUA_REGISTRYINDEX, event.eventRef);
    if (event.eventReleaseFuncRef != -1) {
        if (pushFunction(L, event.eventReleaseFuncRef)) {
            if (event.eventReleaseDataRef != -1)
                lua_rawgeti(L, LUA_REGISTRYINDEX, event.eventReleaseDataRef);
            else
                lua_pushnil(L);
            callFunction(L, 1);
        }
        luaL_unref(L, LUA_REGISTRYINDEX, event.eventReleaseFuncRef);
    }
    // luaL_unref ignores negative references, so -1 needs no check.
    luaL_unref(L, LUA_REGISTRYINDEX, event.eventReleaseDataRef);
}

void FsmTask::handleDelayEvents(lua_State* L)
{
    if (m_delayEvents.empty())
        return;
    const CallFrame outer = beginCallbacks(L);
    deliverDelayEvents(L);
    endCallbacks(L, outer);
}

void FsmTask::deliverDelayEvents(lua_State* L)
{
    while (!m_delayEvents.empty()) {
        // Out of the queue before any callback runs: a nested pass or a clear cannot see it again.
        DelayEvent event = std::move(m_delayEvents.front());
        m_delayEvents.pop_front();
        lua_rawgeti(L, LUA_REGISTRYINDEX, event.eventRef);
        // An empty stored name becomes a null-data view, meaning any state; a name given as ""
        // when queued also ends up here.
        const StateName stateName = event.stateName.empty() ? StateName() : StateName(event.stateName);
        handleEvent(L, stateName, event.eventId, lua_gettop(L));
        lua_pop(L, 1);
        // Released whether or not a handler was found.
        releaseDelayEvent(L, event);
    }
}

void FsmTask::clearDelayEvents(lua_State* L)
{
    if (m_delayEvents.empty())
        return;
    // One frame gives every release function the same handler.
    const CallFrame outer = beginCallbacks(L);
    while (!m_delayEvents.empty()) {
        DelayEvent event = std::move(m_delayEvents.front());
        m_delayEvents.pop_front();
        releaseDelayEvent(L, event);
    }
    endCallbacks(L, outer);
}
