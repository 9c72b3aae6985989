/*
 * Instantiates the ranked-set binding for integer members: the member is read with
 * luaL_checkinteger, stored as the same int64, and get_key_by_rank returns it as a script integer.
 */
#include "Common/LSkipList_int_int.h"

#include "Common/LSkipList_binding.h"

// Integer members: checked as integers, returned as integers everywhere.
template <>
struct LSkipListMember<SkipListIntInt> {
    typedef int64 Argument;
    static constexpr const char* byRankMethod = "get_key_by_rank";

    static Argument check(lua_State* L, int index) { return luaL_checkinteger(L, index); }
    static int64 value(Argument member) { return member; }
    static void pushByRank(lua_State* L, const int64& member) { lua_pushinteger(L, member); }
};

extern "C" int luaopen_skiplist_int_int(lua_State* L)
{
    return LSkipList<SkipListIntInt>::open(L);
}
