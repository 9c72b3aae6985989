#pragma once
// A state of a finite state machine: the script functions that run while an agent is in it (enter,
// exit, update, timeout), its tags, its event handlers and its timelines (functions due at fixed times
// after entry). A state is a shared, read-only description; the machines that run through it are
// FsmTasks (FsmTask.h), and graphs (FsmStateGraphL.h) index states by name.
//
// Ownership. A state is reference counted and lives while the count is positive: its script box holds
// one reference from creation until the box is collected, each graph holding it one more, and each
// task one while the state is its current state or the target of a change in progress (and for the
// duration of each callback it runs through the state). The holder that brings the count to 0
// destroys the state, which releases its registry references and clears its box.
//
// Registry references live in the registry of BevTask::m_luaState; -1 means none. The life-cycle
// calls run the state's functions on behalf of a task, on the calling script state, through
// FsmTask::callFunction (which reports missing functions and script errors and goes on).
//
// Scripts see a state as a box of kind "fsmstate" with the methods getName, addTag, addEvent,
// addTimeline and "__gc" (make_fsmstatemt); "newState" of the module "cfsm" makes one (lfsm_newState).
//
// Threads: used only on the thread of BevTask::m_luaState.

#include <stdint.h>

#include <string_view>

#include "Common/LuaCallbacks.h"
#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

class FsmTask;
class FsmState;
LUA_KIND(FsmState, "fsmstate");

class FsmState : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy>, public LuaBox<FsmState> {
public:
    struct Timeline {
        uint32_t time;  // time in state at which the entry is due, in the unit of the visits' dt
        int32_t funcRef;
    };
    typedef Orvo::list<int32_t>::type TagList;
    typedef Orvo::vector<Timeline>::type TimelineList;
    typedef Orvo::map<int32_t, int32_t>::type EventMap;

    // Count 1 (the script box); a registry reference to each of the four values at those indexes of L
    // that is a function, -1 for the others.
    FsmState(lua_State* L, std::string_view name, int onEnterFuncIndex, int onExitFuncIndex,
             int onUpdateFuncIndex, int onTimeoutFuncIndex);

    void addRef() { ++m_refCount; }
    // Destroys the state when the count drops to 0 or below.
    void releaseRef();

    const String& getName() const { return m_name; }

    void addTag(int32_t tag) { m_tags.push_back(tag); }
    const TagList& getTags() const { return m_tags; }

    // When the value at the index is a function: a new reference replaces (and releases) the one held
    // under eventId. Anything else changes nothing.
    void addEvent(lua_State* L, int32_t eventId, int eventFuncIndex);
    // When the value at the index is a function: inserts {time, reference} before the first entry whose
    // time is >= time, so among equal times the entry added last comes first.
    void addTimeline(lua_State* L, uint32_t time, int funcIndex);

    bool hasEvent(int32_t eventId) const { return m_events.count(eventId) != 0; }
    bool hasTimeline() const { return !m_timelines.empty(); }
    size_t getTimelineCount() const { return m_timelines.size(); }
    const Timeline& getTimeline(size_t index) const { return m_timelines[index]; }
    bool hasUpdateFunc() const { return m_onUpdateFunc != -1; }

    void removeAllEvents(lua_State* L);
    void removeAllTimelines(lua_State* L);

    // Life cycle, on behalf of `task` (arguments and order in FsmTask.h). Each first argument is the
    // task's bound table; a function the state does not have is skipped silently.
    void onEnter(lua_State* L, FsmTask* task, int paramLuaIndex);
    void onExit(lua_State* L, FsmTask* task);
    void onUpdate(lua_State* L, FsmTask* task, uint32_t dt, int64_t unixtime);
    void onTimeout(lua_State* L, FsmTask* task);
    // Runs the task's due timelines in order, advancing its timeline index before each call. False
    // when a callback changed the task's state (or entered this one again): the walk stops there.
    bool updateTimeline(lua_State* L, FsmTask* task);
    // Runs this state's handler for eventId with the value at eventLuaIndex, unless stateName is given
    // (non-null data) and differs from this state's name. False when no handler was called.
    bool handleEvent(lua_State* L, FsmTask* task, std::string_view stateName, int32_t eventId, int eventLuaIndex);

private:
    ~FsmState();

    int32_t m_refCount;
    String m_name;
    int32_t m_onEnterFunc;
    int32_t m_onExitFunc;
    int32_t m_onUpdateFunc;
    int32_t m_onTimeoutFunc;
    TagList m_tags;
    TimelineList m_timelines;
    EventMap m_events;
};

// Registry references, shared by states and graphs.
namespace FsmRefs {
// Sets the handler of eventId in `events` to the function at index (releasing the old one); nothing
// when that value is not a function.
void setEvent(lua_State* L, Orvo::map<int32_t, int32_t>::type& events, int32_t eventId, int index);
void releaseEvents(lua_State* L, Orvo::map<int32_t, int32_t>::type& events);
}  // namespace FsmRefs

// The state kind's metatable "__fsmstate_mt" and box registry.
void make_fsmstatemt(lua_State* L);
// "newState"(name, [enter], [exit], [update], [timeout]): a state box; nothing without arguments.
int lfsm_newState(lua_State* L);
