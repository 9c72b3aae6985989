#pragma once
// The leaves that call script functions: a condition asks a yes/no question, an action does something and
// always succeeds, a generic leaf hands the whole node life cycle to scripts.
//
// Every call goes to BevTask::m_luaState with the task's bound table as its first argument. A reference
// that no longer leads to a function is reported and the call skipped; a script error is reported by the
// call helper; either way the script stack is left as it was and the leaf goes on: a condition counts as
// true, an action as done, a generic init or reset as done, and a generic visit as failed.
//
// A generic leaf keeps a per-task table, made by its init function when a task binds the tree, in its
// run record (luaTableRef); it lives until the task's records are dropped. Its visit function gets the
// current status (1 on a fresh start, 2 when it was left running) and returns the new one, 1 to 4; 1
// (or true) makes it a waiting node. Any other answer is reported and taken as Failure.

#include "Common/BehaviorTree/BevNode.h"

class BevCondition : public BevLeafNode {
public:
    BevCondition(lua_State* L, int funcIndex)
        : BevLeafNode(kBevNodeCondition, "Condition"), m_funcRef(LuaCallbacks::refFunction(L, funcIndex))
    {
    }
    ~BevCondition() override { unrefFunction(m_funcRef); }
    BevStatus visit(BevTask* task) override;

private:
    int32_t m_funcRef;
};

class BevAction : public BevLeafNode {
public:
    BevAction(lua_State* L, int funcIndex) : BevLeafNode(kBevNodeNone, "Action"), m_funcRef(LuaCallbacks::refFunction(L, funcIndex))
    {
    }
    ~BevAction() override { unrefFunction(m_funcRef); }
    BevStatus visit(BevTask* task) override;

private:
    int32_t m_funcRef;
};

class BevGeneric : public BevLeafNode {
public:
    // The script API checks first that a visit function is there (checkVisitFunction).
    BevGeneric(lua_State* L, int onVisitFuncIndex, int onInitFuncIndex, int onResetFuncIndex);
    ~BevGeneric() override;
    BevStatus visit(BevTask* task) override;
    void initTask(BevTask* task) override;
    void onReset(BevTask* task) override;

    // Entry check of the script API: a function at `onVisitFuncIndex` ("m_onVisitFunc != (-1)").
    static void checkVisitFunction(lua_State* L, int onVisitFuncIndex);

private:
    // Pushes the node's table in this task, or nil.
    void pushRunDataTable(BevTask* task, lua_State* L);

    int32_t m_onInitFunc;
    int32_t m_onVisitFunc;
    int32_t m_onResetFunc;
};
