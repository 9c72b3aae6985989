#pragma once
// One run of a behaviour tree for one agent.
//
// A tree's structure is shared by any number of tasks; everything that changes while a tree runs lives
// in the task: one RunData record per node, indexed by node id, and the script table bound to the agent
// (the first argument of every script callback of the task). A tick is visit() (the root's visit, then
// its step); reset() abandons the current run; pushEvent() calls an event handler at once and marks its
// decorator triggered in this task.
//
// BevTask also carries the one script state of the process, m_luaState, which behaviour trees and
// state machines use for every callback and every release of a script reference. The host sets it
// once with setLuaState before any tree, task or state machine is used, and keeps it set until
// after lua_close, because finalizers release references through it.
//
// Ownership. A task owns its records and the registry references it holds (the bound table and the
// per-node tables of generic leaves). It neither owns nor pins its tree: the tree keeps a list of its
// tasks and clears their tree pointer (and drops their records) when it dies. A task without a tree or
// without records does nothing on visit, reset or event and reports a sleep time of 0.
//
// Re-entrancy. Script callbacks run inside visit, reset, pushEvent and bindTree, and may call any method
// of any task or tree. While a task runs callbacks it is busy (a depth, since callbacks may tick it
// again), and so is its tree: the script API refuses to rebind, unbind or destroy a busy task or tree,
// and a busy tree whose box is collected is destroyed when its last operation ends. Nodes never keep a
// RunData& across a callback: they fetch the record again by node id.
//
// Threads: only the thread that owns m_luaState uses trees and tasks.

#include <stdint.h>

#include <lua.hpp>

#include "Common/LuaCallbacks.h"
#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

class BevNode;
class BevTree;

enum BevStatus : int32_t {
    kBevStatusReady = 1,    // fresh, or waiting at the same place
    kBevStatusRunning = 2,  // not finished; kept across ticks
    kBevStatusSuccess = 3,
    kBevStatusFailure = 4,
};

enum BevNodeType : int32_t {
    kBevNodeNone = 0,
    kBevNodeCondition = 1,
    kBevNodeEvent = 2,
    kBevNodeGeneric = 3,
};

class BevTask : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    // The run record of one node in one task.
    struct RunData {
        BevStatus status = kBevStatusReady;
        bool bTriggered = false;    // event decorators: an event has arrived
        uint32_t currentIndex = 0;  // composites: the child being worked on
        uint32_t currentLoop = 0;   // loop sequence: passes completed
        uint32_t sleepTime = 0;     // counts while the node runs; survives resets
        int32_t luaTableRef = -1;   // generic leaves: the per-task script table; -1 = none
    };

    BevTask();
    ~BevTask();
    BevTask(const BevTask&) = delete;
    BevTask& operator=(const BevTask&) = delete;

    // Starts the task over on `btree` (not null, with a root): per-node tables released, fresh records,
    // then every node's initTask (generic init functions run). The bound table stays.
    void bindTree(lua_State* L, BevTree* btree);
    // One tick: the root's visit, then its step.
    void visit();
    void reset();
    // Calls the handler of `eventId` with the bound table and the value at `eventLuaIndex` of m_luaState;
    // false when the tree has no decorator for it (or the task no tree).
    bool pushEvent(int32_t eventId, int eventLuaIndex);
    // The time the caller may wait before the next tick; 0 = no request.
    uint32_t getSleepTime();

    // The table at `tableIndex` becomes the bound table. Raises (condition "false") when the task is
    // bound already or the value is not a table: a script binding's entry check.
    void bindLuaTable(lua_State* L, int tableIndex);
    // Releases the bound table and every per-node table, and drops the records.
    void unbindLuaTable(lua_State* L);
    // Pushes the bound table; without one, reports and pushes nil.
    void pushBindLuaTable(lua_State* L);
    // Stores a reference to the table at `tableIndex` in the record of `nodeId` (generic leaves);
    // reports and stores nothing when that record holds a table already or the value is not a table.
    void bindRunDataTable(uint32_t nodeId, lua_State* L, int tableIndex);
    void clearAllRunDataTable(lua_State* L);

    // The record of a node. An id outside the records is reported and answered with a scratch record,
    // so that a mistake found mid-tick never touches memory outside the array.
    RunData& getRunData(uint32_t nodeId)
    {
        if (__builtin_expect(nodeId < static_cast<uint32_t>(m_runData.size()), 1))
            return m_runData[nodeId];
        return outOfRange();
    }
    BevStatus getRunStatus(uint32_t nodeId) { return getRunData(nodeId).status; }

    static bool isReady(BevStatus s) { return s == kBevStatusReady; }
    static bool isRunning(BevStatus s) { return s == kBevStatusRunning; }
    static bool isSuccess(BevStatus s) { return s == kBevStatusSuccess; }
    static bool isFailure(BevStatus s) { return s == kBevStatusFailure; }

    BevTree* getTree() const { return m_bevTree; }
    // Bound to a tree, with a record for each of its nodes: visits, resets and events act.
    bool isRunnable() const;
    bool isBusy() const { return m_busy != 0; }

    // Calls the function of registry reference `ref` on m_luaState with the `nargs` values on its top,
    // protected. True: they are replaced by `nresults` results. False: already reported (not a function,
    // or a script error), the arguments are gone and nothing is pushed.
    bool callFunction(int ref, int nargs, int nresults);

    // The tree is going away: per-node tables released, records dropped, no tree. Only BevTree calls it.
    void forgetTree(lua_State* L);

    // Destruction requested while busy (the box was collected mid-callback): done when idle.
    void destroyWhenIdle() { m_destroyWhenIdle = true; }

    // Whether the box at index 1 of L is still the registered box of `obj`: true when a script calls
    // "__gc" itself, false when the collector finalizes the box.
    static bool isReachableBox(lua_State* L, void* obj, const char* ubox);

    static void push(lua_State* L, BevTask* task);
    static BevTask* check(lua_State* L, int index);
    static int destroy(lua_State* L);

    static void setLuaState(lua_State* L) { m_luaState = L; }
    static lua_State* getLuaState() { return m_luaState; }

    static lua_State* m_luaState;

private:
    // One operation that runs callbacks: its tree and the callback frame of the operation around it,
    // put back by endCallbacks.
    struct Frame {
        BevTree* tree;
        CallbackFrame outer;
    };
    // Marks the task and its tree busy around an operation that runs callbacks, makes room on
    // m_luaState and puts the message handler and the bound table there once for all the callbacks of
    // the operation. endCallbacks() may destroy a tree whose box was collected meanwhile, and the task
    // itself likewise. No C++ object with a destructor spans the callbacks.
    bool beginCallbacks(Frame& frame);
    void endCallbacks(Frame& frame);
    void joinTree(BevTree* btree);
    void leaveTree();
    RunData& outOfRange();

    BoundTable m_bindTable;
    Orvo::vector<RunData>::type m_runData;
    BevTree* m_bevTree;
    // The tasks of one tree, linked through the tasks themselves (binding allocates nothing for it).
    BevTask* m_prevOnTree;
    BevTask* m_nextOnTree;
    uint32_t m_busy;
    bool m_destroyWhenIdle;
    // The callback frame of the innermost running operation; all zero outside operations.
    CallbackFrame m_frame;
};

LUA_KIND(BevTask, "bevtask");
