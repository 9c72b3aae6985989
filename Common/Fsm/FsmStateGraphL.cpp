/*
 * Implements the state graph behind the "fsmstategraph" box and opens the "cfsm" module. A graph
 * keeps its states by name with one reference each, keeps its graph-wide event handlers as
 * registry references through FsmRefs, and keeps its bound tasks in an intrusive doubly linked
 * list threaded through each task's m_previousInGraph and m_nextInGraph fields. Destruction
 * releases the events, then the states, then unlinks and notifies every bound task, and clears the
 * box last. The script bindings resolve their first argument with FsmStateGraph::check and do
 * nothing when it yields no graph.
 */
#include "Common/Fsm/FsmStateGraphL.h"

#include "Common/Fsm/FsmStateL.h"
#include "Common/Fsm/FsmTask.h"
#include "Common/Fsm/FsmTaskL.h"
#include "Common/LuaTableLayout.h"

// ---------------------------------------------------------------------------------------------------
// FsmStateGraph
// ---------------------------------------------------------------------------------------------------

FsmStateGraph::FsmStateGraph(std::string_view name, std::string_view defaultStateName)
    : m_name(name.data(), name.size()),
      m_defaultStateName(defaultStateName.data(), defaultStateName.size()),
      m_firstTask(nullptr)
{
}

FsmStateGraph::~FsmStateGraph()
{
    // The destructor has no lua_State parameter, so it fetches the shared one to release the
    // registry references.
    lua_State* L = FsmTask::getLuaState();
    removeAllEvents(L);
    removeAllStates();
    // The head is moved past each task before the task is told, so the loop reaches every task
    // once and ends even if graphDestroyed leaves the task's links alone.
    while (m_firstTask != nullptr) {
        FsmTask* task = m_firstTask;
        m_firstTask = task->m_nextInGraph;
        task->graphDestroyed();
    }
    detach(L, this);
}

void FsmStateGraph::addState(FsmState* state)
{
    // A taken name is ignored before any reference is taken, so the first state added under a name
    // stays, and each map entry holds exactly one reference.
    if (m_states.count(state->getName()) != 0)
        return;
    state->addRef();
    m_states.emplace(state->getName(), state);
}

FsmState* FsmStateGraph::getState(std::string_view stateName) const
{
    // StateMap's transparent comparator lets the view be looked up without building a String; an
    // unknown name gives null.
    const auto found = m_states.find(stateName);
    return found == m_states.end() ? nullptr : found->second;
}

void FsmStateGraph::addEvent(lua_State* L, int32_t eventId, int eventFuncIndex)
{
    // A value that FsmRefs::setEvent cannot reference leaves any earlier handler for eventId in
    // place.
    FsmRefs::setEvent(L, m_events, eventId, eventFuncIndex);
}

bool FsmStateGraph::handleEvent(lua_State* L, FsmTask* task, int32_t eventId, int eventLuaIndex)
{
    const auto found = m_events.find(eventId);
    if (found == m_events.end())
        return false;
    // The handler may destroy this graph: nothing of it is used after the call.
    // A handler that is not a function any more is reported and counts as found.
    if (task->pushFunctionAndBindTable(L, found->second)) {
        // The handler receives the task's bound table, then a copy of the event value, hence two
        // arguments.
        lua_pushvalue(L, eventLuaIndex);
        task->callFunction(L, 2);
    }
    return true;
}

void FsmStateGraph::removeAllEvents(lua_State* L)
{
    FsmRefs::releaseEvents(L, m_events);
}

void FsmStateGraph::removeAllStates()
{
    // m_states is emptied before any reference is given back, so it never holds a state that
    // releaseRef has already deleted.
    StateMap states;
    states.swap(m_states);
    for (const auto& entry : states)
        entry.second->releaseRef();
}

void FsmStateGraph::attachTask(FsmTask* task)
{
    // Pushes at the head in constant time; the task's old links are overwritten, so it must not
    // already be in a graph's list.
    task->m_previousInGraph = nullptr;
    task->m_nextInGraph = m_firstTask;
    if (m_firstTask != nullptr)
        m_firstTask->m_previousInGraph = task;
    m_firstTask = task;
}

void FsmStateGraph::detachTask(FsmTask* task)
{
    // A task without a predecessor is the head, so the head pointer moves to its successor
    // instead.
    if (task->m_previousInGraph != nullptr)
        task->m_previousInGraph->m_nextInGraph = task->m_nextInGraph;
    else
        m_firstTask = task->m_nextInGraph;
    if (task->m_nextInGraph != nullptr)
        task->m_nextInGraph->m_previousInGraph = task->m_previousInGraph;
    task->m_previousInGraph = task->m_nextInGraph = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Script binding
// ---------------------------------------------------------------------------------------------------

namespace {

int graphGetName(lua_State* L)
{
    FsmStateGraph* graph = FsmStateGraph::check(L, 1);
    if (graph == nullptr)
        return 0;
    // The length is passed so that a name holding NUL bytes comes back whole.
    lua_pushlstring(L, graph->getName().data(), graph->getName().size());
    return 1;
}

int graphAddState(lua_State* L)
{
    FsmStateGraph* graph = FsmStateGraph::check(L, 1);
    FsmState* state = FsmState::check(L, 2);
    if (graph != nullptr && state != nullptr)
        graph->addState(state);
    return 0;
}

int graphAddEvent(lua_State* L)
{
    // The id is checked before the graph, so a bad id raises an error with nothing changed; going
    // through uint32_t keeps the low 32 bits, e.g. 4294967301 becomes 5 and 4294967295 becomes -1.
    const lua_Integer eventId = luaL_checkinteger(L, 2);
    if (FsmStateGraph* graph = FsmStateGraph::check(L, 1))
        graph->addEvent(L, static_cast<int32_t>(static_cast<uint32_t>(eventId)), 3);
    return 0;
}

int newGraph(lua_State* L)
{
    // With fewer than two arguments the call returns nothing to the script.
    if (lua_gettop(L) < 2)
        return 0;
    size_t nameLength = 0;
    size_t defaultLength = 0;
    const char* name = luaL_checklstring(L, 1, &nameLength);
    const char* defaultStateName = luaL_checklstring(L, 2, &defaultLength);
    // The pointers point into strings still on the stack; the constructor copies them into its own
    // Strings while they are valid.
    FsmStateGraph::pushNew(L, [&] {
        return ONEW FsmStateGraph(std::string_view(name, nameLength), std::string_view(defaultStateName, defaultLength));
    });
    return 1;
}

}  // namespace

extern "C" int luaopen_cfsm(lua_State* L)
{
    static const luaL_Reg graphMethods[] = {
        {"getName", graphGetName},
        {"addState", graphAddState},
        {"addEvent", graphAddEvent},
        {"__gc", LuaBox<FsmStateGraph>::collect},
        {nullptr, nullptr},
    };
    static const luaL_Reg functions[] = {
        {"newTask", lfsm_newTask},
        {"newGraph", newGraph},
        {"newState", lfsm_newState},
        {nullptr, nullptr},
    };
    // The metatables of the three kinds are registered before the function table, so newTask,
    // newGraph and newState find them from their first call.
    FsmStateGraph::open(L, graphMethods);
    make_fsmstatemt(L);
    make_fsmtaskmt(L);
    // State changes empty state tables in place; the table layout is checked now (it allocates) rather
    // than in the middle of the first change.
    LuaTableLayout::verifiedIn(L);
    luaL_checkversion(L);
    luaL_newlib(L, functions);
    return 1;
}
