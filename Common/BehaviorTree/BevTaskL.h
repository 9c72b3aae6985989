#pragma once
// Script binding of behaviour tree tasks: the task kind ("__bevtask_mt", "__bevtask_ubox"), owned by its
// box, and the module function "newTask". Binding, unbinding and destroying a task are refused with a
// script error while the task runs callbacks.

#include <lua.hpp>

// Registers the task kind with "bind", "unbind", "bindTree", "visit", "reset", "pushEvent",
// "getSleepTime", "setNodeSleepTime" and "__gc".
void make_bevtaskmt(lua_State* L);

// The task constructor of the cbehavior module, ended by a null entry.
extern const luaL_Reg kBevTaskConstructors[];
