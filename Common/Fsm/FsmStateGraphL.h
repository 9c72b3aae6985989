#pragma once
// A state graph: a named set of states (FsmStateL.h) with a default state and graph-wide event
// handlers, shared read-only by the tasks (FsmTask.h) that run through it.
//
// Ownership. A graph is owned by its script box, whose "__gc" destroys it. It owns its event
// references and one reference of each of its states; a name maps to at most one state, the first one
// added under it. Tasks bound to the graph are not owned: they are told when the graph is destroyed,
// so that none is left pointing at it.
//
// Scripts see a graph as a box of kind "fsmstategraph" with the methods getName, addState, addEvent
// and "__gc". luaopen_cfsm opens the module "cfsm": the three kinds and the functions newTask,
// newGraph and newState.
//
// Threads: used only on the thread of BevTask::m_luaState, whose registry holds the references.

#include <stdint.h>

#include <functional>
#include <string_view>

#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

class FsmState;
class FsmTask;
class FsmStateGraph;
LUA_KIND(FsmStateGraph, "fsmstategraph");

class FsmStateGraph : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy>, public LuaBox<FsmStateGraph> {
public:
    // Looked up by name views without building a String.
    typedef Orvo::map<String, FsmState*, std::less<>>::type StateMap;
    typedef Orvo::map<int32_t, int32_t>::type EventMap;

    FsmStateGraph(std::string_view name, std::string_view defaultStateName);
    // removeAllEvents, removeAllStates, tells the bound tasks, clears the graph's box.
    ~FsmStateGraph();

    const String& getName() const { return m_name; }
    const String& getDefaultStateName() const { return m_defaultStateName; }

    // Adds the state under its name and takes a reference of it; nothing (and no reference) when the
    // name is taken.
    void addState(FsmState* state);
    FsmState* getState(std::string_view stateName) const;

    // As FsmState::addEvent, on the graph's handlers.
    void addEvent(lua_State* L, int32_t eventId, int eventFuncIndex);
    bool hasEvent(int32_t eventId) const { return m_events.count(eventId) != 0; }
    // Runs the graph's handler for eventId with the task's bound table and the value at the index;
    // false when there is none.
    bool handleEvent(lua_State* L, FsmTask* task, int32_t eventId, int eventLuaIndex);

    void removeAllEvents(lua_State* L);
    // Releases every state (destroying those whose count reaches 0) and empties the map.
    void removeAllStates();

    // Keeps track of a bound task; FsmTask::bindGraph calls these.
    void attachTask(FsmTask* task);
    void detachTask(FsmTask* task);

private:
    String m_name;
    String m_defaultStateName;
    EventMap m_events;
    StateMap m_states;
    FsmTask* m_firstTask;
};

// The module "cfsm".
extern "C" int luaopen_cfsm(lua_State* L);
