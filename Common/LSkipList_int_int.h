#pragma once
// Ranked sets of integer members for scripts: the module "skiplist_int_int", kind "zsetintint".
// new() makes a set; its methods are insert, delete, get_count, get_rank, get_key_by_rank,
// get_rank_range, get_score_range, set_cmp_function, reset_cmp_function and dump (see
// LSkipList_binding.h for what they share with the string-member sets).

#include "Common/LuaHelper.h"
#include "Common/Skiplist.h"

LUA_KIND(SkipListIntInt, "zsetintint");

extern "C" int luaopen_skiplist_int_int(lua_State* L);
