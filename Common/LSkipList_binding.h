#pragma once
// The ranked-set script binding, written once over a skip-list instance: LSkipList<List> holds every
// method; a module (LSkipList_int_int, LSkipList_int_str) names its kind with LUA_KIND and describes its
// member type with an LSkipListMember<List> specialisation, which is all that differs between them:
//
//     typedef ... Argument;                           the member as checked from the stack
//     static Argument check(lua_State*, int index);   raises the standard argument error
//     static List::Val value(Argument);               the member as the list stores it
//     static void pushByRank(lua_State*, const Val&); the result of the by-rank method
//     static constexpr const char* byRankMethod;      that method's name
//
// Each box owns one list; "__gc" destroys it. Ranks are 1-based, the key is the score.
//
// Safety against the script. Lua errors jump over C++ frames, so every method checks its arguments,
// makes what Lua must allocate, and only then takes the list out of the box and works: the only object
// with a destructor (a String member) lives while nothing can raise. Any allocation in the Lua state may
// run finalizers, and comparison functions are script code too; either may reach this list again:
// - the list's `L` points at the calling thread for the duration of each native call (the thread that
//   created the list may be a coroutine long gone), and back at its caller's afterwards;
// - insert, delete and "__gc" refuse to run inside one of the list's own comparison functions;
// - reading a range re-checks, after every pushed member, that the box still holds the list and the
//   list did not change, since a finalizer may have run inside the push; if it did, the read stops with
//   an error instead of following a node that may be gone.

#include <limits.h>

#include "Common/LStdString.h"
#include "Common/LuaHelper.h"
#include "Common/Skiplist.h"

template <class List>
struct LSkipListMember;

template <class List>
class LSkipList {
public:
    typedef typename List::SkipListNode Node;
    typedef typename List::ValueType Value;
    typedef LSkipListMember<List> Member;
    typedef LuaBox<List> Box;

    // The module opener: the kind's metatable and box registry, and the module table { new = ... }.
    static int open(lua_State* L)
    {
        static const luaL_Reg methods[] = {
            {"insert", insert},
            {"delete", remove},
            {"get_count", count},
            {"get_rank", rank},
            {Member::byRankMethod, memberByRank},
            {"get_rank_range", rankRange},
            {"get_score_range", scoreRange},
            {"set_cmp_function", setCompareFunction},
            {"reset_cmp_function", resetCompareFunction},
            {"dump", dump},
            {"__gc", collect},
            {nullptr, nullptr},
        };
        static const luaL_Reg functions[] = {
            {"new", create},
            {nullptr, nullptr},
        };
        Box::open(L, methods);
        luaL_newlib(L, functions);
        return 1;
    }

private:
    // The list in the box at index 1; raises "must be skiplist object" for anything else, a cleared box
    // included.
    static List* self(lua_State* L)
    {
        List* list = Box::check(L, 1);
        if (list == nullptr)
            luaL_error(L, "must be skiplist object");
        return list;
    }

    // The list for a change; raises while one of its comparison functions runs.
    static List* selfForChange(lua_State* L)
    {
        List* list = self(L);
        if (list->IsComparing())
            luaL_error(L, "skiplist cannot change inside its own comparison function");
        return list;
    }

    // Runs `work` (native, raises nothing) with the list's comparison functions called on thread L.
    template <class Work>
    static auto onThread(lua_State* L, List* list, Work work) -> decltype(work())
    {
        lua_State* caller = list->L;
        list->L = L;
        auto result = work();
        list->L = caller;
        return result;
    }

    // The result table: argument `index` when more arguments were given and it is a table, else a new
    // table with room for `expected` entries.
    static void pushResultTable(lua_State* L, int index, uint64 expected)
    {
        if (lua_gettop(L) >= index && lua_istable(L, index))
            lua_pushvalue(L, index);
        else
            lua_createtable(L, static_cast<int>(expected < INT_MAX ? expected : INT_MAX), 0);
    }

    // Stores the members from x on (forward or back along level 0) at 1, 2, ... of the table on top
    // while `more(node, stored)`.
    template <class More>
    static void storeMembers(lua_State* L, List* list, Node* x, bool forward, More more)
    {
        void* const* box = static_cast<void* const*>(lua_touserdata(L, 1));
        const uint64 modifications = list->GetModificationCount();
        for (lua_Integer stored = 0; x != nullptr && more(x, stored);) {
            SkipPushItem(L, x->val);
            lua_rawseti(L, -2, ++stored);
            if (*box != list || list->GetModificationCount() != modifications)
                luaL_error(L, "skiplist changed while a range was read");
            x = forward ? x->level[0].forward : x->backward;
        }
    }

    // The (self, key, member) methods: checks the arguments, then runs work(list, key, member) on
    // thread L with the member as the list stores it; that member is gone before the caller pushes.
    template <class Work>
    static auto withKeyAndMember(lua_State* L, bool change, Work work)
    {
        self(L);
        const int64 key = luaL_checkinteger(L, 2);
        const typename Member::Argument argument = Member::check(L, 3);
        List* list = change ? selfForChange(L) : self(L);
        const Value member(Member::value(argument));
        return onThread(L, list, [&] { return work(list, key, member); });
    }

    static int create(lua_State* L)
    {
        Box::pushNew(L, [L] { return ONEW List(L); });
        return 1;
    }

    static int insert(lua_State* L)
    {
        withKeyAndMember(L, true, [](List* list, int64 key, const Value& member) {
            list->Insert(key, member);
            return 0;
        });
        return 0;
    }

    static int remove(lua_State* L)
    {
        const int removed = withKeyAndMember(
            L, true, [](List* list, int64 key, const Value& member) { return list->Delete(key, member); });
        lua_pushboolean(L, removed);
        return 1;
    }

    static int count(lua_State* L)
    {
        lua_pushinteger(L, self(L)->GetLength());
        return 1;
    }

    static int rank(lua_State* L)
    {
        const uint64 found = withKeyAndMember(
            L, false, [](List* list, int64 key, const Value& member) { return list->GetRank(key, member); });
        if (found == 0)
            return 0;
        lua_pushinteger(L, static_cast<lua_Integer>(found));
        return 1;
    }

    static int memberByRank(lua_State* L)
    {
        self(L);
        const uint64 wanted = static_cast<uint64>(luaL_checkinteger(L, 2));
        List* list = self(L);
        if (wanted == 0 || wanted > list->m_length)
            return 0;
        Member::pushByRank(L, list->GetNodeByRank(wanted)->val);
        return 1;
    }

    // get_rank_range(r1, r2 [, t]): the members of ranks r1 to r2, counting down when r2 < r1. The
    // count is bounded by what the list can give, so a huge span does not size a huge table.
    static int rankRange(lua_State* L)
    {
        self(L);
        const uint64 first = static_cast<uint64>(luaL_checkinteger(L, 2));
        const uint64 last = static_cast<uint64>(luaL_checkinteger(L, 3));
        const bool forward = last >= first;
        const uint64 wanted = (forward ? last - first : first - last) + 1;
        const uint64 length = self(L)->m_length;
        const uint64 available = (first < 1 || first > length) ? 0 : (forward ? length - first + 1 : first);
        const uint64 expected = wanted < available ? wanted : available;
        pushResultTable(L, 4, expected);

        List* list = self(L);
        Node* start = (first >= 1 && first <= list->m_length) ? list->GetNodeByRank(first) : nullptr;
        storeMembers(L, list, start, forward,
                     [&](Node*, lua_Integer stored) { return static_cast<uint64>(stored) < expected; });
        return 1;
    }

    // get_score_range(k1, k2 [, t]): the members with keys between k1 and k2, both included, in
    // ascending order when k1 <= k2, else descending. The end test is the plain numeric order of keys.
    static int scoreRange(lua_State* L)
    {
        self(L);
        const int64 k1 = luaL_checkinteger(L, 2);
        const int64 k2 = luaL_checkinteger(L, 3);
        const bool ascending = k1 <= k2;
        const int64 min = ascending ? k1 : k2;
        const int64 max = ascending ? k2 : k1;
        pushResultTable(L, 4, 0);

        List* list = self(L);
        Node* start = onThread(L, list, [&]() -> Node* {
            if (!list->IsInRange(min, max))
                return nullptr;
            return ascending ? list->FirstInRange(min, max) : list->LastInRange(min, max);
        });
        storeMembers(L, list, start, ascending, [&](Node* x, lua_Integer) {
            return ascending ? x->key <= max : x->key >= min;
        });
        return 1;
    }

    static int setCompareFunction(lua_State* L)
    {
        self(L);
        const lua_Integer type = luaL_checkinteger(L, 3);
        LUA_CHECK(L, type == 1 || type == 2);
        LUA_CHECK(L, lua_isfunction(L, 2));
        lua_pushvalue(L, 2);
        const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
        List* list = self(L);
        const bool stored =
            onThread(L, list, [&] { return list->SetLuaCompareFunction(ref, static_cast<int>(type)); });
        lua_pushboolean(L, stored);
        return 1;
    }

    static int resetCompareFunction(lua_State* L)
    {
        self(L);
        const lua_Integer type = luaL_checkinteger(L, 2);
        List* list = self(L);
        const bool reset = (type == 1 || type == 2) &&
                           onThread(L, list, [&] { return list->SetLuaCompareFunction(-1, static_cast<int>(type)); });
        lua_pushboolean(L, reset);
        return 1;
    }

    static int dump(lua_State* L)
    {
        self(L)->slDump();
        return 0;
    }

    // "__gc", also reachable as a method: destroys the list once; a box of another kind frees nothing.
    static int collect(lua_State* L)
    {
        List* list = Box::check(L, 1);
        if (list == nullptr)
            return 0;
        if (list->IsComparing())
            luaL_error(L, "skiplist cannot be destroyed inside its own comparison function");
        LuaHelper::gc(L, LuaKind<List>::boxes);
        // Its comparison functions are released through this thread, which is surely alive.
        list->L = L;
        delete list;
        return 0;
    }
};
