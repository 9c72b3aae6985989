// The in-place clear seen from native code: the engine layout check, that clearing keeps both parts
// where they are, and that refilling a cleared table allocates nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "Common/LuaTableExpand.h"
#include "Common/LuaTableLayout.h"
#include "tests/Common/ScriptTestSupport.h"

namespace {

class LuaTableExpandTest : public ScriptTest {
protected:
    // Runs code that leaves one table in the global `t` and returns it on the stack.
    LuaTableLayout::Table* globalTable(const std::string& code)
    {
        EXPECT_EQ(run(code), "");
        lua_getglobal(L, "t");
        return LuaTableLayout::toTable(L, -1);
    }
};

TEST_F(LuaTableExpandTest, LayoutOfThisEngineIsTheExpectedOne)
{
    EXPECT_TRUE(LuaTableLayout::verifiedIn(L));
    open("table_expand", luaopen_table_expand);
    EXPECT_EQ(run("assert(table.clear and table.size and table.init_array_value)"), "");
}

TEST_F(LuaTableExpandTest, ClearKeepsBothPartsInPlace)
{
    LuaTableLayout::Table* t =
        globalTable("t = {} for i = 1, 100 do t[i] = i end for i = 1, 50 do t['k' .. i] = i end");
    ASSERT_NE(t, nullptr);
    const void* array = t->array;
    const void* nodes = t->node;
    const unsigned int sizearray = t->sizearray;
    const size_t nodeCount = LuaTableLayout::hashNodeCount(t);
    ASSERT_EQ(nodeCount, 64u);

    lua_table_clear(L, -1);
    EXPECT_EQ(t->array, array);
    EXPECT_EQ(t->node, nodes);
    EXPECT_EQ(t->sizearray, sizearray);
    EXPECT_EQ(LuaTableLayout::hashNodeCount(t), nodeCount);
    EXPECT_EQ(t->lastfree, t->node + nodeCount);
    lua_pushnil(L);
    EXPECT_EQ(lua_next(L, -2), 0);
}

TEST_F(LuaTableExpandTest, NonTablesAndTablesWithoutPartsAreLeftAlone)
{
    // A full table below the values that are not tables: none of the calls may reach it.
    luaL_dostring(L, "return {1, 2, x = 3}");
    lua_pushinteger(L, 5);
    lua_pushstring(L, "text");
    for (int index : {2, 3, -1, 100 /* acceptable, beyond the top: holds no table */}) {
        lua_table_clear(L, index);
        EXPECT_EQ(lua_gettop(L), 3) << index;
        EXPECT_EQ(lua_tointeger(L, 2), 5) << index;
        EXPECT_STREQ(lua_tostring(L, 3), "text") << index;
        EXPECT_EQ(lua_rawlen(L, 1), 2u) << index;
        EXPECT_EQ(lua_getfield(L, 1, "x"), LUA_TNUMBER) << index;
        lua_pop(L, 1);
    }
    lua_newtable(L);
    lua_table_clear(L, -1);
    EXPECT_EQ(LuaTableLayout::toTable(L, -1)->lastfree, nullptr);
    EXPECT_EQ(lua_gettop(L), 4);
}

// Refilling a cleared table with the same shape must not reallocate its parts, also when the keys
// collide in the hash part. Counted through the state's allocation function.
struct CountingAllocator {
    size_t allocations = 0;
    static void* alloc(void* ud, void* block, size_t, size_t size)
    {
        if (size == 0) {
            free(block);
            return nullptr;
        }
        ++static_cast<CountingAllocator*>(ud)->allocations;
        return realloc(block, size);
    }
};

TEST_F(LuaTableExpandTest, RefillAfterClearAllocatesNothing)
{
    CountingAllocator counter;
    lua_State* counted = lua_newstate(CountingAllocator::alloc, &counter);
    luaL_openlibs(counted);
    luaL_requiref(counted, "table_expand", luaopen_table_expand, 0);
    lua_pop(counted, 1);
    // The keys are made once and kept, so refilling creates no strings.
    ASSERT_EQ(luaL_dostring(counted,
                            "keys = {} for i = 1, 50 do keys[i] = 'key' .. i end "
                            "t = {} for i = 1, 100 do t[i] = i end for i = 1, 50 do t[keys[i]] = i end "
                            "function refill(rounds) "
                            "  for r = 1, rounds do "
                            "    table.clear(t) "
                            "    for i = 1, 100 do t[i] = i end "
                            "    for i = 1, 50 do t[keys[i]] = i end "
                            "  end "
                            "end"),
              LUA_OK)
        << lua_tostring(counted, -1);
    lua_gc(counted, LUA_GCSTOP, 0);
    // One round first, so that the call frames the rounds use exist.
    ASSERT_EQ(luaL_dostring(counted, "refill(1)"), LUA_OK);
    lua_getglobal(counted, "refill");
    lua_pushinteger(counted, 20);
    const size_t before = counter.allocations;
    ASSERT_EQ(lua_pcall(counted, 1, 0, 0), LUA_OK) << lua_tostring(counted, -1);
    EXPECT_EQ(counter.allocations, before);
    lua_close(counted);
}

}  // namespace
