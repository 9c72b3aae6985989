#pragma once
// One running state machine: it belongs to one agent (whose script table it is bound to), runs over
// one state graph, and is driven by the game script, which changes its state, reports each time slice
// that passed (visit), and hands it events to handle now or at the end of the next visit.
//
// Callbacks. Every script function (tag functions, a state's enter/exit/update/timeout/timeline
// functions, event handlers) is called with the bound table first, through callFunction: a reference
// that holds no function is reported ("[LUA ERROR] function refid '%d' does not reference a Lua
// function") and skipped, script errors are reported by LuaHelper::luaCall; the protocol always goes
// on with its next step and no result is used. Release functions of delayed events get their release
// data table (nil when none) instead.
//
// Changing state (changeState): the change target becomes the changing state; the current state's
// exit function, then the tag-remove function for each of its tags; the state table is emptied in
// place (lua_table_clear); the target becomes current with time 0 and its first timeline next; the
// tag-add function for each of its tags; its enter function with the change parameter; the changing
// state is restored to what it was before this change (a change made from a callback of another
// change runs to completion inside it, and the outer change then finishes with its own target).
// Changing to the current state runs every step.
//
// Visiting (visit) adds dt to the time in state, counts the timeout down (64-bit arithmetic, so no dt
// makes it grow), runs the due timelines in order, the update function, then the delayed events, and
// returns the sleep time: the units of dt until the next time-driven work is due, 0 for a state with
// an update function, -1 when nothing is pending. A timeline pass stops as soon as a callback changed
// or re-entered the state, so a self-change at time 0 cannot loop. The timeout belongs to the task and
// keeps counting across changes until it fires, is set again, or the task is reset.
//
// Ownership. The task owns its registry references (tag functions, bound table, everything queued)
// and holds a reference of its current state and of each change target while the change runs. It
// holds no reference of its graph: the script keeps the graph alive while tasks use it, and a graph
// that is destroyed first tells its tasks, which then have no graph (they handle no graph event and
// cannot change state). Delayed events are unlinked from the queue before their callbacks run.
//
// Re-entrancy. Callbacks may call back into the same task. While one of its callbacks runs the task
// is busy (isBusy): the bindings refuse "__gc", "unbind", "reset" and "bindGraph" then; changes,
// events and visits from callbacks are allowed and behave as described above.
//
// Scripts see a task as a box of kind "fsmtask" (FsmTaskL.h). Threads: used only on the thread of
// BevTask::m_luaState; registry references live in its registry, and `L` is the calling state (that
// state or one of its coroutines). Stack indexes given to the operations must be acceptable indexes
// of L, as everywhere in Lua's API (0 is not one; an index above the top reads as nil).

#include <stdint.h>

#include <string_view>

#include "Common/LuaCallbacks.h"
#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

class FsmState;
class FsmStateGraph;
class FsmTask;
LUA_KIND(FsmTask, "fsmtask");

class FsmTask : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy>, public LuaBox<FsmTask> {
public:
    // A state name argument; a view with null data() means no name was given.
    typedef std::string_view StateName;

    struct DelayEvent {
        String stateName;  // empty: whatever state is current
        int32_t eventId;
        int32_t eventRef;             // the event's table
        int32_t eventReleaseFuncRef;  // -1: none
        int32_t eventReleaseDataRef;  // -1: none
    };
    typedef Orvo::list<DelayEvent>::type DelayEventList;

    // References to the functions at the two indexes (-1 for a value that is not a function; the
    // binding requires both).
    FsmTask(lua_State* L, int addTagFuncIndex, int removeTagFuncIndex);
    // Unbinds through BevTask::m_luaState (release functions of queued events still run), clears the
    // task's box, leaves its graph and lets go of its current state.
    ~FsmTask();

    bool isBound() const { return m_bindTable.isBound(); }
    // Requires an unbound task and a table at the index (the binding checks both).
    void bindLuaTable(lua_State* L, int tableIndex);
    // Pushes the bound table; reports condition "false" and pushes nil when unbound.
    void pushBindLuaTable(lua_State* L);
    // Releases the bound table and both tag functions (-1 from then on), then clearDelayEvents.
    void unbindLuaTable(lua_State* L);

    void bindGraph(FsmStateGraph* graph);
    FsmStateGraph* getGraph() const { return m_stateGraph; }
    // The state a change to stateName (none: the graph's default state) would enter; null without a
    // graph or when the graph has no such state.
    FsmState* findState(StateName stateName) const;

    // The change protocol above. False, after reporting condition "false", without a graph or when the
    // state is not in it; nothing changed then.
    bool changeState(lua_State* L, StateName stateName, int paramLuaIndex, int stateTableIndex);
    void changeState(lua_State* L, FsmState* target, int paramLuaIndex, int stateTableIndex);
    // Delivers the queued events while a state is current, leaves it (exit, tags removed), empties the
    // table at stateTableIndex, and ends with no state, no timeout and time 0.
    void reset(lua_State* L, int stateTableIndex);
    // One time slice; the result is the sleep time, also kept for getSleepTime.
    int64_t visit(lua_State* L, uint32_t dt, int64_t unixtime);

    // Runs the current state's handler (when stateName is none or names the current state), else the
    // graph's. True when a handler was found.
    bool handleEvent(lua_State* L, StateName stateName, int32_t eventId, int eventLuaIndex);
    // True without a current state, or when the current state or the graph has a handler.
    bool canHandleEvent(int32_t eventId) const;

    // Queues the event when the value at eventLuaIndex is a table (with the release function and data
    // when they are a function and a table); anything else queues nothing.
    void addDelayEvent(lua_State* L, StateName stateName, int32_t eventId, int eventLuaIndex,
                       int eventReleaseFuncIndex, int eventReleaseDataIndex);
    // Handles and releases queued events from the front until the queue is empty, also those that
    // callbacks add meanwhile.
    void handleDelayEvents(lua_State* L);
    // Releases every queued event without handling it; release functions still run.
    void clearDelayEvents(lua_State* L);

    void addTag(lua_State* L, int32_t tag);
    void removeTag(lua_State* L, int32_t tag);

    // A callback is called in two steps: pushFunction pushes the function under registry reference
    // `ref` (false, after the report, when it holds none: the caller skips the call), the caller pushes
    // the arguments, then callFunction calls it with those `nargs` arguments and pops everything; the
    // task is busy meanwhile. pushFunctionAndBindTable also pushes the bound table as first argument.
    // The operations that usually run several callbacks (changes, resets, delivering or dropping
    // queued events, a visit with queued events) put one message handler and the bound table on the
    // stack of L for all of them (LuaHelper::pushHandler); callFunction uses them, and elsewhere calls
    // as LuaHelper::luaCall.
    bool pushFunction(lua_State* L, int ref);
    bool pushFunctionAndBindTable(lua_State* L, int ref);
    void callFunction(lua_State* L, int nargs);
    bool isBusy() const { return m_busy != 0; }

    FsmState* getCurrentState() const { return m_currentState; }
    FsmState* getChangingState() const { return m_changingState; }
    int32_t getTimelineIndex() const { return m_timelineIndex; }
    void setTimelineIndex(int32_t index) { m_timelineIndex = index; }
    uint32_t getTimeInState() const { return m_timeInState; }
    void setTimeInState(uint32_t time) { m_timeInState = time; }
    int32_t getTimeout() const { return m_timeout; }
    // A negative t means no timeout.
    void setTimeout(int32_t t) { m_timeout = t < 0 ? -1 : t; }
    // How many times a state was entered; a timeline walk compares it to notice changes.
    uint64_t getStateEntries() const { return m_stateEntries; }
    // The result of the last visit, -1 before the first.
    int64_t getSleepTime() const { return m_sleepTime; }

    // The script state of every state machine (the behaviour trees' one, BevTask::m_luaState): its
    // registry holds the references of tasks, states and graphs. The one place Fsm/ reads it from.
    static lua_State* getLuaState();

private:
    friend class FsmStateGraph;

    void setCurrentState(FsmState* state);
    void leaveCurrentState(lua_State* L);
    void visitState(lua_State* L, FsmState* state, uint32_t dt, int64_t unixtime);
    int64_t nextSleepTime() const;
    void releaseDelayEvent(lua_State* L, DelayEvent& event);
    // handleDelayEvents inside an operation that has its frame in place.
    void deliverDelayEvents(lua_State* L);
    // What an operation that runs callbacks put on the stack of L for all of them: the message handler
    // and the bound table (0: not there). They serve the callbacks that the operation itself calls,
    // recognised by the state and by the busy depth, which every callback raises: code reached from
    // inside a callback is never in the operation's own C frame.
    struct CallFrame {
        lua_State* L;
        int busy;
        CallbackFrame stack;
    };
    bool inOwnFrame(lua_State* L) const { return m_frame.L == L && m_frame.busy == m_busy; }
    // Sets up the frame of an operation (two more slots on the stack of L) and returns the one of the
    // operation around it, which endCallbacks gives back after clearing its own from the stack; an
    // operation of the same task started from a callback so has its own.
    CallFrame beginCallbacks(lua_State* L);
    void endCallbacks(lua_State* L, const CallFrame& outer);
    // Called by a graph that is being destroyed.
    void graphDestroyed() { m_stateGraph = nullptr; m_nextInGraph = m_previousInGraph = nullptr; }

    int32_t m_addTagFunc;
    int32_t m_removeTagFunc;
    BoundTable m_bindTable;
    int32_t m_timeout;
    int32_t m_timelineIndex;
    uint32_t m_timeInState;
    FsmState* m_changingState;
    FsmState* m_currentState;
    FsmStateGraph* m_stateGraph;
    DelayEventList m_delayEvents;

    int m_busy;
    uint64_t m_stateEntries;
    int64_t m_sleepTime;
    // The tasks bound to one graph form a list from the graph, so that it can tell them it is gone.
    FsmTask* m_previousInGraph;
    FsmTask* m_nextInGraph;
    CallFrame m_frame;  // of the innermost running operation; stack.handler 0 outside operations
};
