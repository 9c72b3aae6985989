/*
 * Tests the skip lists SkipListIntInt and SkipListIntStr, kept in order of key then value, with
 * ranks counted from 1, lookups by rank, key ranges, one-at-a-time deletion and a dump.
 * ExpectSound walks the internal levels, spans and links directly after changes, and a long random
 * run checks every answer against a sorted vector. A second fixture gives the list a Lua state and
 * checks comparators held as registry references. It covers reversed and length orders, fallback
 * when a comparator fails, release of references, and an abort when a comparator changes its own
 * list.
 */
#include "Common/Skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every structural invariant of a list: level 0 links `length` elements with `backward` mirroring it
// and `m_tail` at its end; every level in use is a subsequence of level 0 whose spans add up to ranks
// (a final span counting the elements after its node); levels above m_level are empty, and m_level is
// the highest level any element reaches (1 when empty).
template <class List>
void ExpectSound(const List& list)
{
    typedef typename List::SkipListNode Node;
    std::vector<const Node*> order;
    const Node* previous = nullptr;
    // Follows level 0 from the header, checking that each node's backward points at the node met
    // just before it, or is null for the first node.
    for (const Node* x = list.m_header->level[0].forward; x != nullptr; x = x->level[0].forward) {
        ASSERT_EQ(previous, x->backward) << "backward of element " << order.size() + 1;
        order.push_back(x);
        previous = x;
    }
    ASSERT_EQ(list.m_length, order.size());
    ASSERT_EQ(previous, list.m_tail);
    ASSERT_GE(list.m_level, 1);
    ASSERT_LE(list.m_level, kSkipListMaxLevel);

    for (int i = 0; i < list.m_level; ++i) {
        // Ranks are rebuilt from spans. For example, a header span of 2 must reach order[1] and a
        // following span of 3 must reach order[4]; in a list of 6, that node's final span must
        // then be 6 - 5 = 1.
        uint64 rank = 0;
        const Node* x = list.m_header;
        while (true) {
            const uint32_t span = x->level[i].span;
            const Node* next = x->level[i].forward;
            if (next == nullptr) {
                // At the end of a level, the span left must cover exactly the elements still after
                // the rank reached.
                ASSERT_EQ(order.size() - rank, span) << "final span on level " << i;
                break;
            }
            rank += span;
            // Every span is at least 1, and the running rank never passes the last element.
            ASSERT_GE(rank, 1u);
            ASSERT_LE(rank, order.size());
            ASSERT_EQ(order[rank - 1], next) << "span sum on level " << i << " does not reach its node";
            x = next;
        }
    }
    for (int i = list.m_level; i < kSkipListMaxLevel; ++i)
        ASSERT_EQ(nullptr, list.m_header->level[i].forward) << "level " << i << " above m_level";
    // With m_level above 1, its top level must still hold a node, so a deletion that empties the
    // top level has to lower m_level.
    if (list.m_level > 1) {
        ASSERT_NE(nullptr, list.m_header->level[list.m_level - 1].forward) << "m_level not lowered";
    }
}

// Reads the pairs along level 0, which is the full order of the list.
std::vector<std::pair<int64, int64>> Pairs(SkipListIntInt& list)
{
    std::vector<std::pair<int64, int64>> out;
    for (auto* x = list.m_header->level[0].forward; x != nullptr; x = x->level[0].forward)
        out.push_back({x->key, x->val});
    return out;
}

// Builds a list of (key, value) pairs in the given insertion order.
void Fill(SkipListIntInt& list, std::initializer_list<std::pair<int64, int64>> pairs)
{
    for (const auto& p : pairs)
        list.Insert(p.first, p.second);
}

TEST(SkipList, EmptyList)
{
    SkipListIntInt list(nullptr);
    EXPECT_EQ(0, list.GetLength());
    // A rank of 0 means the pair is absent.
    EXPECT_EQ(0u, list.GetRank(0, 0));
    EXPECT_EQ(0u, list.GetRank(5, 7));
    // Ranks start at 1, so even rank 1 has no node in an empty list.
    EXPECT_EQ(nullptr, list.GetNodeByRank(1));
    EXPECT_EQ(0, list.IsInRange(-100, 100));
    EXPECT_EQ(nullptr, list.FirstInRange(-100, 100));
    EXPECT_EQ(nullptr, list.LastInRange(-100, 100));
    EXPECT_EQ(0, list.Delete(5, 7));
    // An empty list still reports level 1.
    EXPECT_EQ(1, list.m_level);
    ExpectSound(list);
}

TEST(SkipList, DuplicatesStayAndGoOneAtATime)
{
    SkipListIntInt list(nullptr);
    list.Insert(5, 7);
    // The first inserted node is kept so the two equal pairs can be told apart by address.
    auto* first = list.GetNodeByRank(1);
    list.Insert(5, 7);
    EXPECT_EQ(2, list.GetLength());
    // The pair inserted last ranks first among equal pairs.
    EXPECT_NE(first, list.GetNodeByRank(1));
    EXPECT_EQ(first, list.GetNodeByRank(2));
    // GetRank gives the rank of the last of the equal pairs, 2 here.
    EXPECT_EQ(2u, list.GetRank(5, 7));
    EXPECT_EQ(1, list.Delete(5, 7));
    // Delete took out the newer node at rank 1, leaving the first one.
    EXPECT_EQ(first, list.GetNodeByRank(1));
    EXPECT_EQ(1, list.Delete(5, 7));
    EXPECT_EQ(0, list.Delete(5, 7));
    EXPECT_EQ(0, list.GetLength());
    ExpectSound(list);
}

TEST(SkipList, OrderIsByKeyThenByValue)
{
    SkipListIntInt list(nullptr);
    // The keys include both int64 limits, and equal keys arrive out of value order.
    Fill(list, {{5, 9}, {5, 3}, {5, 6}, {-2, 100}, {INT64_MAX, INT64_MIN}, {INT64_MIN, 0}});
    const std::vector<std::pair<int64, int64>> expected = {
        {INT64_MIN, 0}, {-2, 100}, {5, 3}, {5, 6}, {5, 9}, {INT64_MAX, INT64_MIN}};
    EXPECT_EQ(expected, Pairs(list));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(i + 1, list.GetRank(expected[i].first, expected[i].second));
        EXPECT_EQ(expected[i].second, list.GetNodeByRank(i + 1)->val);
    }
    // Rank 0 and one past the length both give null.
    EXPECT_EQ(nullptr, list.GetNodeByRank(0));
    EXPECT_EQ(nullptr, list.GetNodeByRank(expected.size() + 1));
    ExpectSound(list);
}

TEST(SkipList, RankMatchesOnValueOnly)
{
    SkipListIntInt list(nullptr);
    Fill(list, {{3, 1}, {7, 100}, {9, 2}});
    EXPECT_EQ(2u, list.GetRank(7, 100));
    // (7, 100) is the last element not after (8, 100): same value, so its rank is the answer.
    EXPECT_EQ(2u, list.GetRank(8, 100));
    // (7, 100) is still the last pair not after (8, 101), but its value 100 differs from 101, so
    // the answer is 0.
    EXPECT_EQ(0u, list.GetRank(8, 101));
    // (3, 1) is the last pair not after (6, 100) and its value is 1, so 0; (10, 100) likewise
    // meets (9, 2).
    EXPECT_EQ(0u, list.GetRank(6, 100));
    EXPECT_EQ(0u, list.GetRank(10, 100));
}

// The header carries the default value; it must never pass for an element, whatever the towers are.
TEST(SkipList, DefaultValueIsFoundBehindTallerTowers)
{
    // Each pass reseeds rand before building the same four pairs, so passes differ only in
    // whatever the list draws from rand.
    for (unsigned seed = 0; seed < 200; ++seed) {
        SkipListIntInt list(nullptr);
        srand(seed);
        Fill(list, {{5, 0}, {9, 1}, {12, 0}, {1, 3}});
        ASSERT_EQ(2u, list.GetRank(5, 0)) << "seed " << seed;
        ASSERT_EQ(4u, list.GetRank(12, 0)) << "seed " << seed;
        // (0, 0) is absent, so its rank must be 0 even though 0 is the header's value.
        ASSERT_EQ(0u, list.GetRank(0, 0)) << "seed " << seed;
    }
}

TEST(SkipList, KeyRanges)
{
    SkipListIntInt list(nullptr);
    Fill(list, {{10, 1}, {20, 2}, {20, 3}, {30, 4}});
    struct Case {
        int64 min, max;
        int inRange;
        int64 firstVal, lastVal;  // -1: no node
    };
    // FirstInRange gives the first pair whose key is at least min, and LastInRange the last whose
    // key is at most max, each on its own. For [31, 40] there is no first but the last is (30, 4);
    // for [21, 29] the first is (30, 4) and the last is (20, 3). IsInRange only asks whether [min,
    // max] overlaps the keys from 10 to 30, so [21, 29] answers 1 though no key lies inside.
    const Case cases[] = {
        {10, 30, 1, 1, 4}, {15, 25, 1, 2, 3}, {20, 20, 1, 2, 3}, {21, 29, 1, 4, 3},
        {31, 40, 0, -1, 4}, {0, 9, 0, 1, -1}, {-5, 10, 1, 1, 1}, {30, 99, 1, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.min << ", " << c.max << "]");
        EXPECT_EQ(c.inRange, list.IsInRange(c.min, c.max));
        auto* first = list.FirstInRange(c.min, c.max);
        auto* last = list.LastInRange(c.min, c.max);
        EXPECT_EQ(c.firstVal, first ? first->val : -1);
        EXPECT_EQ(c.lastVal, last ? last->val : -1);
    }
}

TEST(SkipList, StringValuesUseByteOrder)
{
    SkipListIntStr list(nullptr);
    const String withNul("a\0b", 3);
    // The values include an empty string, a 0xff byte and a string with a NUL byte inside, all
    // under one key so only value order counts.
    for (const String& s : {String("b"), String("\xff"), String("ab"), String("a"), withNul, String("")})
        list.Insert(1, s);
    // Bytes compare as unsigned and a prefix comes first. 'a' precedes 'a\0b', 'a\0b' precedes
    // 'ab' because 0 is below 'b', and 0xff comes after everything.
    const std::vector<String> expected = {String(""), String("a"), withNul, String("ab"), String("b"),
                                          String("\xff")};
    std::vector<String> got;
    for (auto* x = list.m_header->level[0].forward; x != nullptr; x = x->level[0].forward)
        got.push_back(x->val);
    EXPECT_EQ(expected, got);
    EXPECT_EQ(3u, list.GetRank(1, withNul));
    EXPECT_EQ(2u, list.GetRank(1, String("a")));
    EXPECT_EQ(1u, list.GetRank(1, String("")));
    // Delete finds the value with the NUL byte inside, so all three bytes take part in the
    // compare.
    EXPECT_EQ(1, list.Delete(1, withNul));
    EXPECT_EQ(0, list.Delete(1, withNul));
    ExpectSound(list);
}

TEST(SkipList, DumpPrintsOneLinePerElement)
{
    SkipListIntInt numbers(nullptr);
    Fill(numbers, {{-3, 40}, {7, -1}});
    SkipListIntStr names(nullptr);
    names.Insert(2, String("bob"));
    testing::internal::CaptureStdout();
    numbers.slDump();
    names.slDump();
    // Each dump opens with an empty line, then one line per element, with its rank shown as node.
    EXPECT_EQ("\nnode: 1, key: -3, val: 40\nnode: 2, key: 7, val: -1\n\nnode: 1, key: 2, val: bob\n",
              testing::internal::GetCapturedStdout());
}

TEST(SkipList, LevelShrinksWhenTallestTowersGo)
{
    SkipListIntInt list(nullptr);
    // The seed fixes the rand sequence so the run repeats; 2000 inserts must reach beyond level 3.
    srand(7);
    for (int i = 0; i < 2000; ++i)
        list.Insert(i, i);
    ASSERT_GT(list.m_level, 3);
    while (list.GetLength() > 0) {
        // Take away the element of the tallest tower each time.
        auto* top = list.m_header->level[list.m_level - 1].forward;
        ASSERT_EQ(1, list.Delete(top->key, top->val));
        ExpectSound(list);
    }
    EXPECT_EQ(1, list.m_level);
}

// Long random sequence against a sorted vector: order, ranks, positions, ranges and the structure.
TEST(SkipList, RandomisedAgainstSortedReference)
{
    typedef std::pair<int64, int64> Pair;
    SkipListIntInt list(nullptr);
    srand(12345);
    std::mt19937 random(2024);
    std::vector<Pair> reference;
    // Draws a value from 0 to bound - 1.
    auto draw = [&](int64 bound) { return static_cast<int64>(random() % bound); };

    for (int step = 0; step < 30000; ++step) {
        const Pair p(draw(60) - 30, draw(25));
        // About 58 steps in 100 insert, a little more than half, so the list grows over the run.
        if (draw(100) < 58) {
            list.Insert(p.first, p.second);
            // The reference keeps std::pair order, key then value, as the list does; equal pairs
            // are identical, so their order among themselves does not matter.
            reference.insert(std::lower_bound(reference.begin(), reference.end(), p), p);
        } else {
            // Delete an existing element most of the time, something absent otherwise.
            const Pair target = (!reference.empty() && draw(4) != 0) ? reference[draw(reference.size())] : p;
            auto at = std::lower_bound(reference.begin(), reference.end(), target);
            const bool present = at != reference.end() && *at == target;
            ASSERT_EQ(present ? 1 : 0, list.Delete(target.first, target.second));
            if (present)
                reference.erase(at);
        }
        ASSERT_EQ(reference.size(), static_cast<size_t>(list.GetLength()));

        // Queries range slightly wider than the stored keys and values, so misses at both ends are
        // drawn too.
        const Pair query(draw(64) - 32, draw(26));
        auto after = std::upper_bound(reference.begin(), reference.end(), query);
        // GetRank's rule on the reference: upper_bound less one is the last pair not after the
        // query, and its rank counts only if its value equals the query's.
        const uint64 expectedRank =
            (after != reference.begin() && (after - 1)->second == query.second) ? after - reference.begin() : 0;
        ASSERT_EQ(expectedRank, list.GetRank(query.first, query.second)) << "step " << step;

        // Ranks from 0 to size + 1 include both ends that must give null.
        const uint64 rank = draw(reference.size() + 2);
        auto* node = list.GetNodeByRank(rank);
        if (rank == 0 || rank > reference.size()) {
            ASSERT_EQ(nullptr, node);
        } else {
            ASSERT_NE(nullptr, node);
            ASSERT_EQ(reference[rank - 1], Pair(node->key, node->val));
        }

        const int64 min = draw(64) - 32, max = min + draw(10);
        // Pairing min with INT64_MIN finds the first pair whose key is at least min; pairing max
        // with INT64_MAX finds the end of the pairs whose key is at most max.
        auto firstAt = std::lower_bound(reference.begin(), reference.end(), Pair(min, INT64_MIN));
        auto lastAt = std::upper_bound(reference.begin(), reference.end(), Pair(max, INT64_MAX));
        auto* first = list.FirstInRange(min, max);
        auto* last = list.LastInRange(min, max);
        ASSERT_EQ(firstAt == reference.end(), first == nullptr);
        if (first != nullptr) {
            ASSERT_EQ(*firstAt, Pair(first->key, first->val));
            // The pair before first, if there is one, has a key below min, so first is the
            // earliest pair in range.
            ASSERT_TRUE(first->backward == nullptr || first->backward->key < min);
        }
        ASSERT_EQ(lastAt == reference.begin(), last == nullptr);
        if (last != nullptr) {
            ASSERT_EQ(*(lastAt - 1), Pair(last->key, last->val));
            ASSERT_TRUE(last->level[0].forward == nullptr || last->level[0].forward->key > max);
        }
        // IsInRange is 1 exactly when the list is non-empty, its largest key is at least min and
        // its smallest key is at most max.
        ASSERT_EQ(!reference.empty() && reference.back().first >= min && reference.front().first <= max,
                  list.IsInRange(min, max) == 1);

        // The full order and structure walks run every 250 steps; the cheaper checks above run on
        // every step.
        if (step % 250 == 0) {
            ASSERT_EQ(reference, Pairs(list));
            ASSERT_NO_FATAL_FAILURE(ExpectSound(list));
        }
    }
    ASSERT_EQ(reference, Pairs(list));
    ASSERT_NO_FATAL_FAILURE(ExpectSound(list));
    // Every remaining pair must delete exactly once, leaving an empty list back at level 1.
    for (const Pair& p : std::vector<Pair>(reference))
        ASSERT_EQ(1, list.Delete(p.first, p.second));
    EXPECT_EQ(0, list.GetLength());
    EXPECT_EQ(1, list.m_level);
    ExpectSound(list);
}

// ---------------------------------------------------------------------------------------------------
// Comparison functions from Lua
// ---------------------------------------------------------------------------------------------------

class SkipListLua : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own state, closed in TearDown after the lists, which are locals, have
        // already gone.
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Registry reference to the function that `chunk` returns.
    int Ref(const char* chunk)
    {
        EXPECT_EQ(LUA_OK, luaL_dostring(L, chunk)) << lua_tostring(L, -1);
        // luaL_ref pops the returned function into the registry and gives back its reference.
        return luaL_ref(L, LUA_REGISTRYINDEX);
    }

    lua_State* L = nullptr;
};

TEST_F(SkipListLua, KeyComparatorReversesTheOrder)
{
    SkipListIntInt list(L);
    // Kind 1 sets the key comparator. It answers b - a, so larger keys come first, and calls
    // counts how often it is used.
    ASSERT_TRUE(list.SetLuaCompareFunction(Ref("calls = 0 return function(a, b) calls = calls + 1 return b - a end"), 1));
    Fill(list, {{1, 0}, {3, 0}, {2, 0}, {3, 1}});
    // Keys descend, but the values under key 3 still ascend in the built-in value order.
    const std::vector<std::pair<int64, int64>> expected = {{3, 0}, {3, 1}, {2, 0}, {1, 0}};
    EXPECT_EQ(expected, Pairs(list));
    // (2, 0) is third in the reversed order.
    EXPECT_EQ(3u, list.GetRank(2, 0));
    EXPECT_EQ(1, list.Delete(3, 1));
    // The comparator calls leave nothing on the Lua stack.
    EXPECT_EQ(0, lua_gettop(L));
    lua_getglobal(L, "calls");
    EXPECT_GT(lua_tointeger(L, -1), 0);
    lua_pop(L, 1);
    ExpectSound(list);
}

TEST_F(SkipListLua, ValueComparatorOnStrings)
{
    SkipListIntStr list(L);
    // Longest member first; the members arrive whole, NUL bytes included.
    ASSERT_TRUE(list.SetLuaCompareFunction(Ref("return function(a, b) return #b - #a end"), 2));
    for (const String& s : {String("x"), String("xyz\0", 4), String("xy")})
        list.Insert(0, s);
    // The four-byte value containing a NUL is the longest, so it ranks first; 'x' is the shortest
    // and ranks last.
    EXPECT_EQ(String("xyz\0", 4), list.GetNodeByRank(1)->val);
    EXPECT_EQ(String("x"), list.GetNodeByRank(3)->val);
}

// A comparator that fails, answers with a non-integer, or is no function falls back to the built-in
// order for that comparison; the list keeps working and the stack is left clean.
TEST_F(SkipListLua, FailingComparatorsFallBackToBuiltInOrder)
{
    // An error, a fraction, a string, no result, and a table instead of a function each count as a
    // failed comparison.
    const char* chunks[] = {
        "return function(a, b) error('boom') end",
        "return function(a, b) return 0.5 end",
        "return function(a, b) return 'less' end",
        "return function(a, b) end",
        "return {}",
    };
    for (const char* chunk : chunks) {
        SCOPED_TRACE(chunk);
        SkipListIntInt list(L);
        const int ref = Ref(chunk);
        ASSERT_TRUE(list.SetLuaCompareFunction(ref, 1));
        testing::internal::CaptureStderr();
        Fill(list, {{3, 0}, {1, 0}, {2, 0}});
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::vector<std::pair<int64, int64>> expected = {{1, 0}, {2, 0}, {3, 0}};
        EXPECT_EQ(expected, Pairs(list));
        EXPECT_EQ(0, lua_gettop(L));
        // Only the table case prints, once per comparison, so the captured text is that message
        // repeated and nothing else; three inserts compare at least twice.
        if (strcmp(chunk, "return {}") == 0) {
            // Reported once per comparison.
            const std::string message = "[LUA ERROR] function refid '" + std::to_string(ref) +
                                        "' does not reference a Lua function\n";
            size_t count = 0;
            for (size_t at = errors.find(message); at != std::string::npos; at = errors.find(message, at + 1))
                ++count;
            EXPECT_GE(count, 2u);
            EXPECT_EQ(errors.size(), count * message.size());
        }
    }
}

TEST_F(SkipListLua, SettingAndReleasingReferences)
{
    SkipListIntInt withoutState(nullptr);
    // A list without a Lua state accepts no comparator.
    EXPECT_FALSE(withoutState.SetLuaCompareFunction(5, 1));
    {
        SkipListIntInt list(L);
        const int first = Ref("return function(a, b) return b - a end");
        // 3 names neither comparator, so it is refused and the key comparator stays -1.
        EXPECT_FALSE(list.SetLuaCompareFunction(first, 3));
        EXPECT_EQ(-1, list.m_luaCmpKeyFunc);
        ASSERT_TRUE(list.SetLuaCompareFunction(first, 1));
        const int second = Ref("return function(a, b) return a - b end");
        ASSERT_TRUE(list.SetLuaCompareFunction(second, 1));
        // Replacing a comparator releases the reference it held.
        EXPECT_NE(LUA_TFUNCTION, lua_rawgeti(L, LUA_REGISTRYINDEX, first));
        lua_pop(L, 1);
        ASSERT_TRUE(list.SetLuaCompareFunction(Ref("return function(a, b) return a - b end"), 2));
        // Setting the value comparator leaves the key comparator's reference in place.
        EXPECT_EQ(LUA_TFUNCTION, lua_rawgeti(L, LUA_REGISTRYINDEX, second));
        lua_pop(L, 1);
    }
    // Destroying the list released both references: the registry holds no function any more.
    int functions = 0;
    // Numeric registry keys are the reference slots plus Lua's own main-thread and globals
    // entries, which are not functions, so a count of 0 means every comparator reference was
    // released.
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
        functions += lua_type(L, -1) == LUA_TFUNCTION && lua_type(L, -2) == LUA_TNUMBER;
        lua_pop(L, 1);
    }
    EXPECT_EQ(0, functions);
}

// A comparator answering at random misplaces elements but cannot break the links.
TEST_F(SkipListLua, InconsistentComparatorKeepsStructureSound)
{
    SkipListIntInt list(L);
    // rand and math.random are both seeded so the run repeats.
    srand(99);
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "math.randomseed(7)"));
    // Both comparators answer -1, 0 or 1 at random, for keys and values alike.
    ASSERT_TRUE(list.SetLuaCompareFunction(Ref("return function(a, b) return math.random(-1, 1) end"), 1));
    ASSERT_TRUE(list.SetLuaCompareFunction(Ref("return function(a, b) return math.random(-1, 1) end"), 2));
    std::mt19937 random(5);
    for (int step = 0; step < 4000; ++step) {
        const int64 key = random() % 20, val = random() % 5;
        if (random() % 3 != 0)
            list.Insert(key, val);
        else
            list.Delete(key, val);
        list.GetRank(key, val);
        list.FirstInRange(key, key + 3);
        list.LastInRange(key, key + 3);
        if (step % 100 == 0) {
            ASSERT_NO_FATAL_FAILURE(ExpectSound(list));
        }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSound(list));
    EXPECT_EQ(0, lua_gettop(L));
}

int InsertFromComparator(lua_State* L)
{
    // The list pointer is the closure's upvalue; inserting here changes the list while it is in
    // the middle of a comparison.
    static_cast<SkipListIntInt*>(lua_touserdata(L, lua_upvalueindex(1)))->Insert(0, 0);
    lua_pushinteger(L, 0);
    return 1;
}

TEST_F(SkipListLua, ChangingTheListInsideItsComparatorAborts)
{
    SkipListIntInt list(L);
    list.Insert(1, 1);
    // The closure gets the list as light userdata, a plain pointer to the local list.
    lua_pushlightuserdata(L, &list);
    lua_pushcclosure(L, InsertFromComparator, 1);
    ASSERT_TRUE(list.SetLuaCompareFunction(luaL_ref(L, LUA_REGISTRYINDEX), 1));
    // (1, 1) is already in the list, so inserting (2, 2) runs the comparator, which inserts again;
    // the check named in the message must stop the process.
    EXPECT_DEATH(list.Insert(2, 2), "m_activeLuaCompares == 0");
}

}  // namespace
