#pragma once
// SkipList: an ordered multiset of (key, value) pairs with rank arithmetic, the structure under the
// ranked sets that scripts use as leaderboards.
//
// How it works. Every element is a node with a tower of 1 to 32 levels, the height drawn at insertion
// (each further level with probability 1/4). Level 0 links all elements in order; level i links the
// elements whose tower reaches i, a subsequence of level i-1. Each link also records its span: how many
// level-0 steps it jumps. A search starts at the top level of the header (a sentinel that is never an
// element) and moves right while the next node sorts before the target, dropping one level whenever it
// cannot; the spans crossed on the way add up to the rank of the node where it stops. So finding a
// position, the rank of an element, the element at a rank and the start of a key range all take expected
// O(log n) steps, and an insertion or deletion only adjusts the links and spans of the nodes where the
// search dropped a level. `backward` links level 0 in reverse, so ranges can be read in both directions.
//
// Order. Elements are ordered by key, then by value, each compared with the built-in order of its type
// or with a comparison function registered from Lua. An insertion lands before every element equal to
// it, so among equal pairs the most recent ranks first. Ranks are 1-based.
//
// Comparison functions from Lua. A registered function is called as f(a, b) on the list's state `L` and
// must return an integer (negative, 0, positive). When it is missing, is no function, fails, or returns
// anything else, that one comparison uses the built-in order. The call runs fully protected, argument
// conversion included, so no Lua error ever crosses these functions. A function that answers
// inconsistently (randomly, differently over time, or failing for some operands) can misplace elements,
// but never damages the links: a search never passes the node at which the level above it stopped, so
// every update keeps the levels nested and the spans exact.
//
// Ownership and threads. The list owns its nodes. It belongs to one Lua state and is used from that
// state's thread only; `L` is the thread on which comparison functions run (a binding points it at the
// calling thread for the duration of each call). Insert and Delete must not be called while one of the
// list's own comparison functions is running (asserted; the binding refuses such calls with a script
// error). Creating a list reseeds the C library generator with srand(time(NULL)), which affects every
// other user of rand() in the process.

#include <lua.hpp>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Common/Assert.h"
#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

typedef int64_t int64;
typedef uint64_t uint64;

const int kSkipListMaxLevel = 32;
const double kSkipListProbability = 0.25;

// ---------------------------------------------------------------------------------------------------
// Built-in orders and the Lua side of the element types
// ---------------------------------------------------------------------------------------------------

// Signed numeric order: negative, zero or positive for t1 < t2, t1 == t2, t1 > t2.
inline int SkipCompareBuiltin(int64 t1, int64 t2)
{
    return t1 < t2 ? -1 : (t1 > t2 ? 1 : 0);
}

// Byte-wise order: unsigned bytes of the common prefix, then the shorter string first.
inline int SkipCompareBuiltin(const String& t1, const String& t2)
{
    size_t common = t1.size() < t2.size() ? t1.size() : t2.size();
    int byBytes = common == 0 ? 0 : memcmp(t1.data(), t2.data(), common);
    if (byBytes != 0)
        return byBytes < 0 ? -1 : 1;
    return t1.size() < t2.size() ? -1 : (t1.size() > t2.size() ? 1 : 0);
}

template <typename T>
struct SkipCompareKey {
    int operator()(const T& t1, const T& t2) const { return SkipCompareBuiltin(t1, t2); }
};

template <typename T>
struct SkipCompareVal {
    int operator()(const T& t1, const T& t2) const { return SkipCompareBuiltin(t1, t2); }
};

inline void SkipPushItem(lua_State* L, int64 item)
{
    lua_pushinteger(L, static_cast<lua_Integer>(item));
}

inline void SkipPushItem(lua_State* L, const String& item)
{
    lua_pushlstring(L, item.data(), item.size());
}

// Protected body of one Lua comparison: the stack holds the comparison function and two light userdata
// pointing at the operands; converts the operands and calls the function with one result. Running the
// conversion in here keeps a memory error, or a finalizer started by the collector, inside the protection.
template <typename T>
int SkipLuaCompareCall(lua_State* L)
{
    const T* t1 = static_cast<const T*>(lua_touserdata(L, 2));
    const T* t2 = static_cast<const T*>(lua_touserdata(L, 3));
    lua_settop(L, 1);
    SkipPushItem(L, *t1);
    SkipPushItem(L, *t2);
    lua_call(L, 2, 1);
    return 1;
}

// The comparison dispatchers: the Lua function registered for keys (or values) when there is one,
// else the list's built-in comparison.
template <typename Key, typename Val>
struct InnerCmpKey {
    template <class List>
    int operator()(const Key& t1, const Key& t2, List& list) const
    {
        if (list.L == nullptr || list.m_luaCmpKeyFunc <= 0)
            return list.CompareKey(t1, t2);
        return list.CallLuaCompare(list.m_luaCmpKeyFunc, t1, t2, list.CompareKey);
    }
};

template <typename Key, typename Val>
struct InnerCmpVal {
    template <class List>
    int operator()(const Val& t1, const Val& t2, List& list) const
    {
        if (list.L == nullptr || list.m_luaCmpValFunc <= 0)
            return list.CompareVal(t1, t2);
        return list.CallLuaCompare(list.m_luaCmpValFunc, t1, t2, list.CompareVal);
    }
};

// ---------------------------------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------------------------------

template <typename Key, typename Val, typename CompareKeyFunc, typename CompareValFunc>
class SkipList : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    typedef Key KeyType;
    typedef Val ValueType;
    struct SkipListNode;

    struct SkipListLevel : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
        SkipListLevel() : forward(nullptr), span(0) {}
        SkipListNode* forward;  // next node on this level, null at the end
        uint32_t span;          // level-0 steps to `forward`; with a null `forward`, the elements after this node
    };

    // A node and its tower are one block from the tagged allocator, `level` pointing just past the
    // node: one allocation per element, and a search that reaches a node finds its links in the same
    // cache lines. Made by Create, freed by Destroy only.
    struct SkipListNode : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
        static SkipListNode* Create(int levelCount, const Key& k, const Val& v)
        {
            void* block = Orvo::JeAllocImpl::allocBytes(
                sizeof(SkipListNode) + static_cast<size_t>(levelCount) * sizeof(SkipListLevel), __FILE__, __LINE__,
                __FUNCTION__);
            return new (block) SkipListNode(levelCount, k, v);
        }
        static void Destroy(SkipListNode* node)
        {
            node->~SkipListNode();
            Orvo::JeAllocImpl::deallocBytes(node);
        }
        SkipListNode(const SkipListNode&) = delete;
        SkipListNode& operator=(const SkipListNode&) = delete;

        Key key;
        Val val;
        SkipListNode* backward;  // previous element, null for the first
        SkipListLevel* level;    // one entry per level of the tower

    private:
        SkipListNode(int levelCount, const Key& k, const Val& v)
            : key(k), val(v), backward(nullptr), level(reinterpret_cast<SkipListLevel*>(this + 1))
        {
            for (int i = 0; i < levelCount; ++i)
                new (&level[i]) SkipListLevel();
        }
        ~SkipListNode() {}
    };

    explicit SkipList(lua_State* _L)
        : m_header(nullptr), m_tail(nullptr), m_length(0), m_level(1), L(_L), m_luaCmpKeyFunc(-1),
          m_luaCmpValFunc(-1), m_activeLuaCompares(0), m_modificationCount(0)
    {
        Init();
        srand(static_cast<unsigned>(time(nullptr)));
    }

    // Frees every node and releases the comparison functions' registry references.
    ~SkipList()
    {
        SkipListNode* x = m_header->level[0].forward;
        while (x != nullptr) {
            SkipListNode* next = x->level[0].forward;
            SkipListNode::Destroy(x);
            x = next;
        }
        SkipListNode::Destroy(m_header);
        ReleaseLuaCompareFunction(m_luaCmpKeyFunc);
        ReleaseLuaCompareFunction(m_luaCmpValFunc);
    }

    SkipList(const SkipList&) = delete;
    SkipList& operator=(const SkipList&) = delete;

    // Stores registry reference `index` as the key (type 1) or value (type 2) comparison function,
    // releasing the one stored before. False, with nothing changed, when there is no state or the type
    // is neither.
    bool SetLuaCompareFunction(int index, int type)
    {
        if (L == nullptr || (type != 1 && type != 2))
            return false;
        int32_t& slot = type == 1 ? m_luaCmpKeyFunc : m_luaCmpValFunc;
        ReleaseLuaCompareFunction(slot);
        slot = index;
        return true;
    }

    int32_t GetLength() const { return static_cast<int32_t>(m_length); }

    // Adds one element; duplicates are kept, the newest first among equal pairs.
    void Insert(const Key& key, const Val& val)
    {
        ASSERT(m_activeLuaCompares == 0);
        SkipListNode* update[kSkipListMaxLevel];
        uint64 rank[kSkipListMaxLevel];
        FindPredecessors(key, val, update, rank);

        int level = RandLevel();
        if (level > m_level) {
            for (int i = m_level; i < level; ++i) {
                rank[i] = 0;
                update[i] = m_header;
                m_header->level[i].span = static_cast<uint32_t>(m_length);
            }
            m_level = level;
        }
        SkipListNode* x = SkipListNode::Create(level, key, val);
        for (int i = 0; i < level; ++i) {
            SkipListLevel& before = update[i]->level[i];
            x->level[i].forward = before.forward;
            before.forward = x;
            x->level[i].span = static_cast<uint32_t>(before.span - (rank[0] - rank[i]));
            before.span = static_cast<uint32_t>(rank[0] - rank[i] + 1);
        }
        for (int i = level; i < m_level; ++i)
            update[i]->level[i].span++;

        x->backward = update[0] == m_header ? nullptr : update[0];
        if (x->level[0].forward != nullptr)
            x->level[0].forward->backward = x;
        else
            m_tail = x;
        ++m_length;
        ++m_modificationCount;
    }

    // Removes the first element equal to (key, val): 1 when one was removed, else 0 and the list is
    // unchanged.
    int Delete(const Key& key, const Val& val)
    {
        ASSERT(m_activeLuaCompares == 0);
        SkipListNode* update[kSkipListMaxLevel];
        uint64 rank[kSkipListMaxLevel];
        FindPredecessors(key, val, update, rank);

        SkipListNode* x = update[0]->level[0].forward;
        if (x == nullptr || _cmpkey(key, x->key, *this) != 0 || _cmpval(x->val, val, *this) != 0)
            return 0;
        DeleteNode(x, update);
        SkipListNode::Destroy(x);
        ++m_modificationCount;
        return 1;
    }

    // The 1-based rank of the last element not after (key, val) when that element carries the value
    // `val` (whatever its key); 0 when there is no such element.
    uint64 GetRank(const Key& key, const Val& val)
    {
        uint64 rank = 0;
        SkipListNode* x = Walk(
            [&](SkipListNode* next) {
                int byKey = _cmpkey(next->key, key, *this);
                return byKey < 0 || (byKey == 0 && _cmpval(next->val, val, *this) <= 0);
            },
            [&](int, SkipListNode*, uint64 traversed) { rank = traversed; });
        // The member is tested once, on the node where the search stopped, not at every step: a
        // comparator then runs once more per lookup, and a key that differs still finds the member.
        if (x != m_header && _cmpval(x->val, val, *this) == 0)
            return rank;
        return 0;
    }

    // The element at 1-based `rank`, or null when rank is 0 or above the length.
    SkipListNode* GetNodeByRank(uint64 rank)
    {
        if (rank == 0 || rank > m_length)
            return nullptr;
        uint64 traversed = 0;
        SkipListNode* x = m_header;
        for (int i = m_level - 1; i >= 0; --i) {
            while (true) {
                if (i > 0)
                    __builtin_prefetch(x->level[i - 1].forward);  // as in Walk
                if (x->level[i].forward == nullptr || traversed + x->level[i].span > rank)
                    break;
                traversed += x->level[i].span;
                x = x->level[i].forward;
            }
            if (traversed == rank)
                return x;
        }
        return nullptr;
    }

    // Whether some element may lie in [min, max]: false when empty, when the last key is below min or
    // the first key above max.
    int IsInRange(const Key& min, const Key& max)
    {
        if (m_length == 0)
            return 0;
        if (_cmpkey(m_tail->key, min, *this) < 0)
            return 0;
        if (_cmpkey(m_header->level[0].forward->key, max, *this) > 0)
            return 0;
        return 1;
    }

    // The first element whose key is not below min, or null; `max` is not tested.
    SkipListNode* FirstInRange(const Key& min, const Key& max)
    {
        (void)max;
        SkipListNode* x = Walk([&](SkipListNode* next) { return _cmpkey(next->key, min, *this) < 0; },
                               [](int, SkipListNode*, uint64) {});
        return x->level[0].forward;
    }

    // The last element whose key is not above max, or null; `min` is not tested.
    SkipListNode* LastInRange(const Key& min, const Key& max)
    {
        (void)min;
        SkipListNode* x = Walk([&](SkipListNode* next) { return _cmpkey(next->key, max, *this) <= 0; },
                               [](int, SkipListNode*, uint64) {});
        return x == m_header ? nullptr : x;
    }

    static String toString(const int64& value)
    {
        char text[32];
        snprintf(text, sizeof(text), "%ld", static_cast<long>(value));
        return String(text);
    }
    static String toString(const String& value) { return value; }

    // Prints a newline, then one line per element in order.
    void slDump()
    {
        printf("\n");
        int counter = 1;
        for (SkipListNode* x = m_header->level[0].forward; x != nullptr; x = x->level[0].forward, ++counter)
            printf("node: %d, key: %s, val: %s\n", counter, toString(x->key).c_str(), toString(x->val).c_str());
    }

    // One Lua comparison on `L` (the slow path of the dispatchers). Falls back to `builtin` when `ref`
    // holds no function (reported), when the call fails (reported by the call helper) or when the result
    // is not an integer. The stack is left as it was.
    template <typename T, typename Builtin>
    __attribute__((noinline)) int CallLuaCompare(int ref, const T& t1, const T& t2, const Builtin& builtin)
    {
        if (!LuaHelper::pushFunction(L, ref))
            return builtin(t1, t2);
        lua_pushcfunction(L, &SkipLuaCompareCall<T>);
        lua_insert(L, -2);
        lua_pushlightuserdata(L, const_cast<T*>(&t1));
        lua_pushlightuserdata(L, const_cast<T*>(&t2));
        ++m_activeLuaCompares;
        bool called = LuaHelper::luaRawCall(L, 3, 1);
        --m_activeLuaCompares;
        if (!called)
            return builtin(t1, t2);
        if (!lua_isinteger(L, -1)) {
            lua_pop(L, 1);
            return builtin(t1, t2);
        }
        // The sign of the whole integer: "return a - b" may differ beyond 32 bits.
        const lua_Integer result = lua_tointeger(L, -1);
        lua_pop(L, 1);
        return (result > 0) - (result < 0);
    }

    // Whether one of this list's comparison functions is running now (the list must not change then).
    bool IsComparing() const { return m_activeLuaCompares > 0; }
    // Grows with every insertion and deletion, so that a reader holding a node can tell that the list
    // changed under it (a finalizer may run inside any allocation of the Lua state).
    uint64 GetModificationCount() const { return m_modificationCount; }

    // The data below is read by the comparison dispatchers, the bindings and the structure checks of
    // the tests; only the list's own members change it.
    SkipListNode* m_header;  // sentinel with 32 levels, key 0 and a default value; never an element
    SkipListNode* m_tail;    // last element, null when empty
    uint64 m_length;
    int32_t m_level;  // levels in use, at least 1
    CompareKeyFunc CompareKey;
    CompareValFunc CompareVal;
    InnerCmpKey<Key, Val> _cmpkey;
    InnerCmpVal<Key, Val> _cmpval;
    lua_State* L;  // thread on which Lua comparison functions run
    int32_t m_luaCmpKeyFunc;  // registry references of the Lua comparison functions; -1 means none
    int32_t m_luaCmpValFunc;

private:
    void Init()
    {
        m_header = SkipListNode::Create(kSkipListMaxLevel, Key(), Val());
    }

    void ReleaseLuaCompareFunction(int32_t& ref)
    {
        if (L != nullptr && ref > 0)
            luaL_unref(L, LUA_REGISTRYINDEX, ref);
        ref = -1;
    }

    // 1, plus one level for every draw of rand() whose low 16 bits fall below a quarter of 0xFFFF.
    static int RandLevel()
    {
        int level = 1;
        while ((rand() & 0xFFFF) < kSkipListProbability * 0xFFFF)
            ++level;
        return level < kSkipListMaxLevel ? level : kSkipListMaxLevel;
    }

    // The one search of the list: from the top level of the header, moves right while `before(next)`,
    // and after each level calls `atLevel(level, node, rank of node)`; returns the node where level 0
    // stopped. A step never passes the node at which the level above stopped, so the nodes reached on
    // the way are the true predecessors of one position on every level, whatever the comparisons say.
    template <class Before, class AtLevel>
    SkipListNode* Walk(Before before, AtLevel atLevel)
    {
        SkipListNode* x = m_header;
        SkipListNode* bound = nullptr;
        uint64 traversed = 0;
        for (int i = m_level - 1; i >= 0; --i) {
            for (SkipListNode* next = x->level[i].forward;; next = x->level[i].forward) {
                // Where the search goes when it drops a level from here: fetched while `next` is
                // compared, so that the two memory reads overlap.
                if (i > 0)
                    __builtin_prefetch(x->level[i - 1].forward);
                if (next == bound || !before(next))
                    break;
                traversed += x->level[i].span;
                x = next;
            }
            atLevel(i, x, traversed);
            bound = x->level[i].forward;
        }
        return x;
    }

    // On every level in use, the last node before (key, val) and its rank.
    void FindPredecessors(const Key& key, const Val& val, SkipListNode** update, uint64* rank)
    {
        Walk(
            [&](SkipListNode* next) {
                int byKey = _cmpkey(next->key, key, *this);
                return byKey < 0 || (byKey == 0 && _cmpval(next->val, val, *this) < 0);
            },
            [&](int i, SkipListNode* x, uint64 traversed) {
                update[i] = x;
                rank[i] = traversed;
            });
    }

    // Unlinks x, whose predecessors on every level are `update`, and lowers m_level past emptied levels.
    void DeleteNode(SkipListNode* x, SkipListNode** update)
    {
        for (int i = 0; i < m_level; ++i) {
            SkipListLevel& before = update[i]->level[i];
            if (before.forward == x) {
                before.span += x->level[i].span - 1;
                before.forward = x->level[i].forward;
            } else {
                before.span -= 1;
            }
        }
        if (x->level[0].forward != nullptr)
            x->level[0].forward->backward = x->backward;
        else
            m_tail = x->backward;
        while (m_level > 1 && m_header->level[m_level - 1].forward == nullptr)
            --m_level;
        --m_length;
    }

    int32_t m_activeLuaCompares;  // Lua comparison calls of this list now running
    uint64 m_modificationCount;
};

typedef SkipList<int64, int64, SkipCompareKey<int64>, SkipCompareVal<int64>> SkipListIntInt;
typedef SkipList<int64, String, SkipCompareKey<int64>, SkipCompareVal<String>> SkipListIntStr;

extern template class SkipList<int64, int64, SkipCompareKey<int64>, SkipCompareVal<int64>>;
extern template class SkipList<int64, String, SkipCompareKey<int64>, SkipCompareVal<String>>;
