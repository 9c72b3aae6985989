/*
 * Tests a MessagePack codec between Lua tables and bytes. c_inner_mp_pack walks the value at a
 * stack index into a StdString and returns a refusal text, or null on success. c_inner_mp_unpack
 * decodes a byte buffer and either pushes exactly one value or returns false with the stack
 * unchanged. The fixture wraps both so each test can inspect results from Lua through run(): pack
 * evaluates an expression and clears the stack, and unpack stores the decoded value in the global
 * `v`. The tests cover exact encodings, round trips that keep integers and floats apart, refusals
 * of cycles, depth and unsupported values, malformed input and random mutations.
 */
#include "Common/LuaMsgPack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Common/LStdString.h"
#include "tests/Common/ScriptTestSupport.h"

namespace {

class LuaMsgPackTest : public ScriptTest {
protected:
    // Serializes the value of a Lua expression; "" on success, else the refusal.
    std::string pack(const std::string& expression, StdString& out)
    {
        // The expression gets a "return" prefix so luaL_dostring leaves its value as the only
        // stack entry, which pack then reads at index -1.
        EXPECT_EQ(luaL_dostring(L, ("return " + expression).c_str()), LUA_OK);
        const char* problem = c_inner_mp_pack(L, -1, out);
        EXPECT_EQ(lua_gettop(L), 1) << "the walk leaves the stack as found";
        lua_settop(L, 0);
        // A null refusal means success; it becomes "" so callers can compare directly against the
        // expected problem texts.
        return problem != nullptr ? problem : "";
    }

    // Decodes bytes into the global `v`; false when refused (nothing pushed then).
    bool unpack(const std::string& bytes)
    {
        // The top is recorded to prove that a refused decode pushes nothing and a successful one
        // pushes exactly one value.
        const int top = lua_gettop(L);
        if (!c_inner_mp_unpack(L, bytes.data(), bytes.size())) {
            EXPECT_EQ(lua_gettop(L), top);
            return false;
        }
        EXPECT_EQ(lua_gettop(L), top + 1);
        // Moving the value into `v` pops it, so the stack is back at `top` for the next call.
        lua_setglobal(L, "v");
        return true;
    }
};

TEST_F(LuaMsgPackTest, ExactBytes)
{
    struct Case {
        const char* table;
        std::string bytes;
    };
    // Each encoding is built with an explicit length because several contain zero bytes, where a
    // C-string constructor would stop early.
    const Case cases[] = {
        {"{}", std::string("\x90", 1)},
        {"{1, -1, 'a', true, false}", std::string("\x95\x01\xff\xa1\x61\xc3\xc2", 7)},
        {"{0.5}", std::string("\x91\xcb\x3f\xe0\x00\x00\x00\x00\x00\x00", 10)},
        {"{300, -300, 70000}", std::string("\x93\xcd\x01\x2c\xd1\xfe\xd4\xce\x00\x01\x11\x70", 12)},
        {"{a = {}}", std::string("\x81\xa1\x61\x90", 4)},
        {"{[2] = 1}", std::string("\x81\x02\x01", 3)},
    };
    for (const Case& c : cases) {
        StdString out;
        EXPECT_EQ(pack(c.table, out), "") << c.table;
        EXPECT_EQ(std::string(out.data(), out.size()), c.bytes) << c.table;
    }
}

TEST_F(LuaMsgPackTest, RoundTripKeepsKindsOfNumbers)
{
    StdString out;
    // Keys -1 and 1.5 cannot be array positions, so the table also has a hash part; maxinteger and
    // mininteger check the widest integers.
    ASSERT_EQ(pack("{1, 2.0, 'x\\0y', {deep = {math.maxinteger, math.mininteger}}, [-1] = false, [1.5] = 3}",
                   out),
              "");
    ASSERT_TRUE(unpack(std::string(out.data(), out.size())));
    EXPECT_EQ(run("assert(math.type(v[1]) == 'integer' and math.type(v[2]) == 'float') "
                  "assert(v[3] == 'x\\0y' and v[4].deep[1] == math.maxinteger and v[4].deep[2] == math.mininteger) "
                  "assert(v[-1] == false and v[1.5] == 3)"),
              "");
}

TEST_F(LuaMsgPackTest, RefusalsLeaveNoLuaError)
{
    const struct {
        const char* table;
        const char* problem;
    } cases[] = {
        {"(function() local t = {} t.t = t return t end)()", "table contains itself"},
        {"(function() local t = {} for _ = 1, 32 do t = {t} end return t end)()", "table nested too deeply"},
        {"{print}", "table holds a value that is not a boolean, number, string or table"},
        {"{[print] = 1}", "table holds a value that is not a boolean, number, string or table"},
        {"5", "table holds a value that is not a boolean, number, string or table"},
    };
    for (const auto& c : cases) {
        StdString out;
        EXPECT_EQ(pack(c.table, out), c.problem) << c.table;
    }
    StdString out;
    // 31 wrappers around an innermost table make 32 levels, one fewer than the refused case with
    // 32 wrappers, which pins the depth limit at its boundary.
    EXPECT_EQ(pack("(function() local t = {} for _ = 1, 31 do t = {t} end return t end)()", out), "");
    EXPECT_TRUE(unpack(std::string(out.data(), out.size()))) << "32 levels decode";
}

TEST_F(LuaMsgPackTest, UnpackChecksBeforeTrusting)
{
    const std::string refused[] = {
        "",
        std::string("\xdd\xff\xff\xff\xff", 5),             // array of 4 billion elements in 5 bytes
        std::string("\xdf\x00\x01\x00\x00\x01", 6),         // map of 65536 pairs in 6 bytes
        std::string("\xdb\xff\xff\xff\xff" "abc", 8),       // str32 longer than the bytes
        std::string("\xc6\x00\x00\x00\x05" "ab", 7),        // bin32 longer than the bytes
        std::string("\xda\x00", 2),                         // str16 with half a length
        std::string("\x92\x01", 2),                         // array short of one element
        std::string("\x90\x90", 2),                         // two values
        std::string("\xc1", 1),                             // never used
        std::string("\xd4\x01\x02", 3),                     // extension type
        std::string("\x81\xc0\x01", 3),                     // nil key
        std::string("\x81\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00\x01", 11),  // NaN key
        std::string(33, '\x91') + std::string("\x90", 1),   // 34 levels of arrays
    };
    for (const std::string& bytes : refused)
        EXPECT_FALSE(unpack(bytes)) << testing::PrintToString(bytes);

    // 31 wrapping arrays are accepted here, while the 33 in the refused list are not.
    EXPECT_TRUE(unpack(std::string(31, '\x91') + std::string("\x90", 1))) << "32 levels";
    EXPECT_TRUE(unpack(std::string("\x81\x01\xc0", 3)));
    EXPECT_EQ(run("assert(next(v) == nil)"), "") << "a nil value leaves the key out";
    EXPECT_TRUE(unpack(std::string("\xc4\x02\x00\xff", 4)));
    EXPECT_EQ(run("assert(v == '\\0\\255')"), "") << "bin reads as a string";
}

TEST_F(LuaMsgPackTest, MutatedEncodingsNeverCrash)
{
    StdString out;
    ASSERT_EQ(pack("{1, 'two', {3, {four = 4.5, [5] = {true, false, 'six'}}}, seven = {8, 9, {}}}", out), "");
    const std::string valid(out.data(), out.size());
    // The fixed seed makes the mutations the same on every run, so any crash can be reproduced.
    std::mt19937 random(77);
    int decoded = 0;
    for (int round = 0; round < 50000; ++round) {
        std::string bytes = valid;
        // Each round overwrites one to three random bytes, and about one round in four also
        // truncates the buffer to a shorter length, possibly zero.
        for (int flips = 1 + random() % 3; flips > 0; --flips)
            bytes[random() % bytes.size()] = static_cast<char>(random());
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        // A successful decode pushes one value, and popping it lets the top check below hold on
        // both paths.
        if (c_inner_mp_unpack(L, bytes.data(), bytes.size())) {
            ++decoded;
            lua_pop(L, 1);
        }
        ASSERT_EQ(lua_gettop(L), 0);
    }
    // At least one mutant must still decode, so the loop also exercises the success path and not
    // only refusals.
    EXPECT_GT(decoded, 0);
}

}  // namespace
