#pragma once
// Ranked sets of string members for scripts: the module "skiplist_int_str", kind "zsetdoublestring".
// new() makes a set; its methods are insert, delete, get_count, get_rank, get_value_by_rank,
// get_rank_range, get_score_range, set_cmp_function, reset_cmp_function and dump (see
// LSkipList_binding.h for what they share with the integer-member sets). Members may hold NUL bytes;
// get_value_by_rank returns a member cut at its first NUL, the range queries return members whole.

#include "Common/LuaHelper.h"
#include "Common/Skiplist.h"

LUA_KIND(SkipListIntStr, "zsetdoublestring");

extern "C" int luaopen_skiplist_int_str(lua_State* L);
