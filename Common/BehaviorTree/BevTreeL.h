#pragma once
// The behaviour tree script module "cbehavior": the tree kind ("__bevtree_mt", "__bevtree_ubox"), owned
// by its box, and the module table with the constructors of trees, tasks and every node kind.
//
// Every method takes its object first; a dead object (a box of another kind, or one whose object was
// destroyed) makes the method do nothing and return its dead result. Arguments are checked when a
// function starts, and only there does it raise; once it has started changing native state, mistakes
// are reported and the work goes on with a safe default.
//
// Needs BevTask::setLuaState to be set: every callback runs on that state.

#include <lua.hpp>

extern "C" int luaopen_cbehavior(lua_State* L);
