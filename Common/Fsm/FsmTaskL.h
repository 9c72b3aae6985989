#pragma once
// The script side of state machine tasks (FsmTask.h): boxes of kind "fsmtask", owned by the script.
// Methods: bind, unbind, bindGraph, visit, reset, addDelayEvent, handleDelayEvents, handleEvent,
// canHandleEvent, changeState, getCurrentStateName, getChangingStateName, isChanging, setTimeout,
// getTimeout, getSleepTime and "__gc". A method called on anything but a live task box does nothing
// and returns its "dead" result (nothing, false or 0).
//
// Inside one of the task's own callbacks, "__gc", "unbind", "reset" and "bindGraph" raise a script
// error instead of pulling the task, its queue or its graph from under the running protocol.
//
// getSleepTime returns what the last visit returned (nothing for -1) and runs nothing.

#include <lua.hpp>

// The task kind's metatable "__fsmtask_mt" and box registry.
void make_fsmtaskmt(lua_State* L);
// "newTask"(tag-add function, tag-remove function): a task box; nothing with fewer than 2 arguments.
int lfsm_newTask(lua_State* L);
