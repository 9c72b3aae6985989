/*
 * Instantiates the ranked-set binding for string members, which are read together with their
 * length and stored as a String.
 */
#include "Common/LSkipList_int_str.h"

#include "Common/LSkipList_binding.h"

// String members: taken with their length (a number as Lua's text of it).
template <>
struct LSkipListMember<SkipListIntStr> {
    typedef LuaString Argument;
    static constexpr const char* byRankMethod = "get_value_by_rank";

    static Argument check(lua_State* L, int index)
    {
        Argument member;
        member.str = luaL_checklstring(L, index, &member.len);
        return member;
    }
    // The copy is made from both pointer and length, so embedded NUL bytes stay in the stored
    // member and in range results.
    static String value(Argument member) { return String(member.str, member.len); }
    static void pushByRank(lua_State* L, const String& member) { lua_pushstring(L, member.c_str()); }
};

extern "C" int luaopen_skiplist_int_str(lua_State* L)
{
    return LSkipList<SkipListIntStr>::open(L);
}
