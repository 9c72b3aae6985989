/*
 * Drives the WorldPacket Lua binding and its native methods through the script harness, where
 * run() gives a script's error text ("" on success) and captured() collects standard output and
 * error. Packets reach scripts in two forms: light userdata the C++ side keeps, pushed by
 * push_no_gc, and boxes a script owns, from WorldPacket.new or push_gc. The tests cover the shared
 * pack/unpack codec, how each misuse is reported and on which stream, the storage cap,
 * length-framed reads and writes, and a randomized run of every reader over arbitrary bytes.
 */
#include "Common/LWorldPacket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Common/LStdString.h"
#include "Common/LuaMsgPack.h"
#include "Common/Memory/MemTracker.h"
#include "tests/Common/ScriptTestSupport.h"

using testing::EndsWith;
using testing::HasSubstr;

namespace {

class WorldPacketTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // Both libraries are opened so scripts see the WorldPacket table and the stdstring buffers
        // that the 'M' and 'S' codes work with.
        open("WorldPacket", luaopen_WorldPacket);
        open("stdstring", luaopen_stdstring);
    }

    // A light packet in the global `name`; the test keeps ownership.
    void pushLight(WorldPacket* packet, const char* name)
    {
        // No finalizer is attached (the script below asserts light.__gc == nil), so the C++ object
        // must stay alive for as long as the global refers to it.
        WorldPacket::push_no_gc(L, packet);
        lua_setglobal(L, name);
    }
};

TEST_F(WorldPacketTest, LightAndBoxedPacketsShareTheCodec)
{
    WorldPacket light(0x42);
    pushLight(&light, "light");
    // Both packets run the same format, so their bytes match; unpacking 'i2s' yields three values
    // and leaves rpos at the end. Only the boxed packet has writeBuff, and its extra byte makes it
    // 14 bytes against the light packet's 13.
    ASSERT_EQ(run("boxed = WorldPacket.new(0x42) "
                  "for _, p in ipairs({light, boxed}) do p:pack('i2s', 1, -2, 'abc') end "
                  "assert(light:str() == boxed:str()) "
                  "assert(select('#', light:unpack('i2s')) == 3) "
                  "assert(light:rpos() == light:size() and light:getOpcode() == 0x42) "
                  "boxed:writeBuff('z') "
                  "assert(light.writeBuff == nil and light.__gc == nil)"),
              "");
    EXPECT_EQ(light.size(), 13u);
    EXPECT_EQ(light.rpos(), 13u);
    // The light packet's method table has no writeBuff, so the call reaches a nil value instead of
    // an argument check.
    EXPECT_THAT(run("light:writeBuff('z')"), HasSubstr("attempt to call a nil value (method 'writeBuff')"));

    // check: a light userdata's pointer, a packet box's object, null for anything else.
    lua_getglobal(L, "light");
    lua_getglobal(L, "boxed");
    lua_pushinteger(L, 1);
    lua_getglobal(L, "stdstring");
    EXPECT_EQ(WorldPacket::check(L, 1), &light);
    EXPECT_NE(WorldPacket::check(L, 2), nullptr);
    EXPECT_EQ(WorldPacket::check(L, 2)->size(), 14u);
    EXPECT_EQ(WorldPacket::check(L, 3), nullptr);
    EXPECT_EQ(WorldPacket::check(L, 4), nullptr);
    lua_settop(L, 0);

    // A packet pushed with push_gc is the script's: collecting it releases every byte.
    const size_t before = Orvo::MemTracker::get()->getTotalMemoryAllocated();
    // ONEW allocations are counted by MemTracker, so a total back at `before` shows the box's
    // finalizer released the packet and everything it allocated.
    WorldPacket* owned = ONEW WorldPacket(1, 1000);
    WorldPacket::push_gc(L, owned);
    // Pushing the same pointer twice yields one and the same userdata (rawequal), so the packet
    // has a single box and a single finalizer.
    WorldPacket::push_gc(L, owned);
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_settop(L, 0);
    // Two full collections, since Lua reclaims an object with a finalizer only in a cycle after
    // the one that runs the finalizer.
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(Orvo::MemTracker::get()->getTotalMemoryAllocated(), before);
}

// Each failure of the binding: what goes to standard output (log lines, printed errors) and the
// condition text on standard error, with the script error "lua stack". `p` is a boxed packet with
// opcode 49 holding the bytes 01 02, `s` a string buffer.
struct FailureCase {
    const char* code;
    const char* out;        // expected on standard output ("" for nothing)
    const char* condition;  // expected on standard error
};

// Argument indices count from self: in p:pack('b', '7') the stack is p, 'b', '7', so the bad value
// is index 3, and in pack('bi', 1, {}) the table is index 4. 's' and 'M' take at most 0xFFFF
// bytes, while 'S' needs a stdstring buffer and takes at most 0x500000. put with 'I' needs four
// bytes at offset 0, but p holds two, so it only logs; put accepts exactly one code. The two 't'
// bodies differ only in their last byte and fail on different checks.
const FailureCase kFailures[] = {
    {"p.size({})", "", "pack != __null"},
    {"p.capacity()", "", "lua_gettop(L) >= 1"},
    {"p:writePacket({})", "", "pack2 != __null"},
    {"p:readStdString()", "", "lua_gettop(L) >= 2"},
    {"p:readBigString(p)", "", "str != __null"},
    {"p:init()", "", "lua_gettop(L) >= 2"},
    {"p:pack('b', '7')", "LWorldPacket_pack index 3\n", "false"},
    {"p:pack('bi', 1, {})", "LWorldPacket_pack index 4\n", "false"},
    {"p:pack('s', string.rep('x', 65536))", "", "l <= 0xFFFF"},
    {"s:assign(string.rep('x', 65536)) p:pack('M', s)", "", "size<=0xFFFF"},
    {"p:pack('s', io.stdout)", "", "str != __null"},
    {"p:pack('S', 'text')", "", "str != __null"},
    {"s:assign(string.rep('x', 0x500001)) p:pack('S', s)", "", "size <= 0x500000"},
    {"p:pack('t', 1)", "", "(lua_type(L, (i)) == 5)"},
    {"p:pack('x')", "WorldPacket pack: \033[22;31munknown pack code(120), opcode(49)", "false"},
    {"WorldPacket.new(49):unpack('')", "", "len > 0"},
    {"p:unpack('bi')", "WorldPacket unpack: \033[22;31mRead EOF: integer(i), opcode(49)", "false"},
    {"p:unpack('d')", "WorldPacket unpack: \033[22;31mRead EOF: number(d), opcode(49)", "false"},
    {"p:unpack('M')", "WorldPacket unpack: \033[22;31mRead EOF: string(s), opcode(49)", "false"},
    {"p:unpack('S')", "WorldPacket unpack: \033[22;31mRead EOF: string(S), opcode(49)", "false"},
    {"p:unpack('t')", "WorldPacket unpack: \033[22;31mRead EOF: string(t), opcode(49)", "false"},
    {"p:unpack('?')", "WorldPacket unpack: \033[22;31munknown unpack code(63), opcode(49)", "false"},
    {"p:reset(49) p:pack('f', 1/0) p:unpack('f')",
     "WorldPacket unpack: \033[22;31mRead NAN/INF: number(f), opcode(49)", "false"},
    {"p:reset(49) p:writeBuff('\\1\\0\\0\\0\\193') p:unpack('t')", "", "false"},
    {"p:reset(49) p:writeBuff('\\1\\0\\0\\0\\5') p:unpack('t')", "", "((lua_type(L, (-1)) == 5))"},
    {"p:put(0, 'I', 1)", "world packet put error 49 \n", "false"},
    {"p:put(0, 'bb', 1)", "", "strlen(format) == 1"},
    {"p:put(0, 'x', 1)", "WorldPacket put: \033[22;31munknown put code(120), opcode(49)", "false"},
};

TEST_F(WorldPacketTest, FailuresReportOnTheRightStream)
{
    for (const FailureCase& failure : kFailures) {
        // p and s are rebuilt for every case, since several cases reset p, write into it or fill
        // s. The rpos check after each case means that in the reset cases the failing call left
        // rpos where reset put it.
        ASSERT_EQ(run("p = WorldPacket.new(49) p:pack('bb', 1, 2) s = stdstring.new()"), "");
        std::string error;
        Streams streams = captured([&] { error = run(failure.code); });
        // Each failure raises a script error ending in "lua stack", while the assertion's
        // condition text goes to standard error.
        EXPECT_THAT(error, EndsWith("lua stack")) << failure.code;
        EXPECT_THAT(streams.err, HasSubstr(std::string(" ASSERTION FAILED:\n  ") + failure.condition + "\n"))
            << failure.code;
        if (*failure.out == '\0')
            EXPECT_EQ(streams.out, "") << failure.code;
        else
            EXPECT_THAT(streams.out, HasSubstr(failure.out)) << failure.code;
        // The packet's bytes and read position survive every failure.
        EXPECT_EQ(run("assert(p:rpos() == 0, 'rpos moved')"), "") << failure.code;
    }
}

TEST_F(WorldPacketTest, ReadersLogWithoutRaising)
{
    struct Case {
        const char* bytes;  // Lua expression of the packet's bytes
        const char* out;
    };
    // Running out of data is found before the length limit, so a short packet declaring more than the
    // limit reads as EOF; only a packet that holds that many bytes reads as an invalid length.
    const Case cases[] = {
        {"'\\3\\0\\0\\0ab'", "WorldPacket unpack: \033[22;31mRead EOF: ReadBigString, opcode(49)"},
        {"'\\1\\0\\80\\0a'", "WorldPacket unpack: \033[22;31mRead EOF: ReadBigString, opcode(49)"},
        {"'\\1\\0\\80\\0' .. string.rep('a', 5242881)",
         "WorldPacket unpack: \033[22;31mRead invalid length: ReadBigString, opcode(49)"},
    };
    // Length prefixes are 4-byte little-endian counts. Case one declares 3 and holds "ab". In case
    // two, '\80' is Lua's decimal escape, so the prefix reads 0x00500001 = 5242881 with one byte
    // behind it, which is EOF; case three supplies all 5242881 bytes and is rejected as an invalid
    // length.
    for (const Case& c : cases) {
        std::string error;
        Streams streams = captured([&] {
            // A failed readBigString must empty s (it held 'old') and keep rpos at 0 without
            // raising; only the script's own assert could produce an error here.
            error = run(std::string("p = WorldPacket.new(49) p:writeBuff(") + c.bytes +
                        ") s = stdstring.new() s:assign('old') p:readBigString(s) "
                        "assert(s:size() == 0 and p:rpos() == 0)");
        });
        EXPECT_EQ(error, "");
        EXPECT_THAT(streams.out, HasSubstr(c.out));
        EXPECT_EQ(streams.err, "");
    }
    // readPacket and readStdString short of data: nothing printed at all.
    Streams streams = captured([&] {
        // The frame header declares 9 bytes with one behind it: both readPacket and readStdString
        // come up short, and neither writes to either stream.
        EXPECT_EQ(run("p = WorldPacket.new(49) p:writeBuff('\\9\\0\\0\\0\\1') q = WorldPacket.new(0) "
                      "p:readPacket(q) p:readStdString(stdstring.new())"),
                  "");
    });
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(streams.err, "");
}

TEST_F(WorldPacketTest, StringFactorySlot)
{
    ASSERT_EQ(run("p = WorldPacket.new(1) p:pack('MS', 'short', (function() local s = stdstring.new() "
                  "s:assign('big') return s end)())"),
              "");
    // readBack rebuilds p as an 'M' string followed by a hand-written 'S' body (4-byte length 3,
    // then "big") and unpacks both, so each run does one read per code.
    const char* const readBack = "p:reset(1) p:pack('M', 'short') p:writeBuff('\\3\\0\\0\\0big') m, b = p:unpack('MS')";

    // No slot set in this thread: plain strings.
    ASSERT_EQ(run(readBack), "");
    EXPECT_EQ(run("assert(m == 'short' and b == 'big')"), "");

    // The slot holds a function reference: string buffers.
    ASSERT_EQ(run("function factory() made = (made or 0) + 1 return stdstring.new() end"), "");
    lua_getglobal(L, "factory");
    // luaL_ref pops the function and returns its registry reference; the slot is given a pointer
    // to that integer.
    int32_t factory = luaL_ref(L, LUA_REGISTRYINDEX);
    sTLS.SetThreadGetLuaStringFuncIndex(&factory);
    ASSERT_EQ(run(readBack), "");
    // made == 2: the factory is called once per string read, and both values come back as buffers,
    // compared through c_str.
    EXPECT_EQ(run("assert(made == 2 and m:c_str() == 'short' and b:c_str() == 'big')"), "");

    // A reference to something else: reported, then plain strings.
    lua_pushinteger(L, 5);
    // The reference points at the integer 5: the reader logs the reference id and falls back to
    // plain strings instead of raising, since error stays "".
    int32_t notFunction = luaL_ref(L, LUA_REGISTRYINDEX);
    sTLS.SetThreadGetLuaStringFuncIndex(&notFunction);
    std::string error = "unset";
    Streams streams = captured([&] { error = run(readBack); });
    EXPECT_EQ(error, "");
    EXPECT_THAT(streams.out, HasSubstr("[LUA ERROR] function refid '" + std::to_string(notFunction) +
                                       "' does not reference a Lua function"));
    EXPECT_EQ(run("assert(m == 'short' and b == 'big')"), "");

    // The slot holds -1: plain strings, silently.
    int32_t none = -1;
    // -1 selects no factory: plain strings, with nothing logged.
    sTLS.SetThreadGetLuaStringFuncIndex(&none);
    streams = captured([&] { error = run(readBack); });
    EXPECT_EQ(error, "");
    EXPECT_EQ(streams.out, "");
}

TEST_F(WorldPacketTest, AppendsStopAtTheStorageLimit)
{
    WorldPacket full(7);
    // appendZeros brings the size to one below kMaxStorage. The single byte after it lands exactly
    // on the limit, and every later append, of whatever kind, returns false without growing.
    ASSERT_TRUE(full.appendZeros(ByteBuffer::kMaxStorage - 1));
    EXPECT_TRUE(full.append<uint8_t>(1));  // the last append made below the limit
    EXPECT_FALSE(full.append<uint8_t>(1));
    EXPECT_FALSE(full.WriteBuff("x", 1));
    EXPECT_FALSE(full.AppendPacket(WorldPacket(1)));
    EXPECT_EQ(full.size(), ByteBuffer::kMaxStorage);

    pushLight(&full, "full");
    // Each Lua writer, the 't' code and both packet-framing methods included, must fail its
    // assertion before writing; size and wpos staying at the limit show that nothing was partly
    // written.
    const char* const attempts[] = {"full:pack('b', 1)", "full:pack('s', 'x')", "full:pack('t', {})",
                                    "full:writePacket(WorldPacket.new(1))", "full:writePacketData(WorldPacket.new(1))"};
    for (const char* attempt : attempts) {
        std::string error;
        Streams streams = captured([&] { error = run(attempt); });
        EXPECT_THAT(error, EndsWith("lua stack")) << attempt;
        EXPECT_THAT(streams.err, HasSubstr("ASSERTION FAILED:\n  size() < 100000000\n")) << attempt;
        EXPECT_EQ(full.size(), ByteBuffer::kMaxStorage) << attempt;
        EXPECT_EQ(full.wpos(), ByteBuffer::kMaxStorage) << attempt;
    }
    // clearMemory gives the buffer back: capacity 0 shows it is released, not merely emptied.
    full.clearMemory();
    EXPECT_EQ(full.Capacity(), 0u);
}

TEST_F(WorldPacketTest, NativeFramesAndStrings)
{
    WorldPacket packet(9);
    packet.append<uint8_t>(7);
    // AppendPacket with the packet itself: after the existing 7 come a 4-byte length 3 (the 2-byte
    // opcode plus the 1-byte body), the opcode 9 as 9 0, and the body 7. That gives the eight
    // bytes below, so the body appended is the one-byte original, not the growing buffer.
    ASSERT_TRUE(packet.AppendPacket(packet));
    const std::vector<uint8_t> framed = {7, 3, 0, 0, 0, 9, 0, 7};
    EXPECT_EQ(std::vector<uint8_t>(packet.contents(), packet.contents() + packet.size()), framed);

    // rpos 1 skips the leading 7 so that ReadPacket meets the frame. Reading into itself replaces
    // the whole packet with the frame's body and opcode and puts the read position back at 0.
    packet.rpos(1);
    packet.ReadPacket(packet);
    EXPECT_EQ(packet.size(), 1u);
    EXPECT_EQ(packet.contents()[0], 7);
    EXPECT_EQ(packet.GetOpcode(), 9);
    EXPECT_EQ(packet.rpos(), 0u);

    StdString text;
    WorldPacket big(1);
    const uint32_t length = 3;
    // A length of 3 followed by "abc": ReadBigString consumes 4 + 3 bytes, so rpos ends at 7.
    big.append(length);
    big.append("abc", 3);
    EXPECT_TRUE(big.ReadBigString(text));
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(big.rpos(), 7u);
    // At the end of the data, a second read fails, clears text, keeps rpos at 7 and logs EOF with
    // the opcode.
    Streams streams = captured([&] { EXPECT_FALSE(big.ReadBigString(text)); });
    EXPECT_EQ(text, "");
    EXPECT_EQ(big.rpos(), 7u);
    EXPECT_THAT(streams.out, HasSubstr("Read EOF: ReadBigString, opcode(1)"));

    // PutInt writes in place from offset 3, low byte first, so contents[3] is 4; offsets 3 to 6
    // exactly fill the 7-byte packet, while an 8-byte double at offset 0 does not fit and only
    // logs.
    EXPECT_TRUE(big.PutInt(3, 0x01020304));
    EXPECT_EQ(big.contents()[3], 4);
    streams = captured([&] { EXPECT_FALSE(big.PutDouble(0, 1.0)); });
    EXPECT_EQ(streams.out, "world packet put error 1 \n");
}

/* ---------------------------------------------------------------------------------------------
 * Bad input: arbitrary bytes under every reader. A reader may fail, never crash or read outside
 * the storage; a failing unpack keeps the read position.
 * ------------------------------------------------------------------------------------------- */

class BadInputTest : public WorldPacketTest {
protected:
    // A fixed seed makes any broken round reproducible.
    std::mt19937 random{20240611};

    std::string randomBytes(size_t maxLength)
    {
        // Length is uniform in 0..maxLength and the bytes then come from the generator. Zeroing
        // bytes 2 and 3 of a little-endian word caps it at 0xFFFF, so length prefixes fall within
        // the string limits more often and readers reach their data checks.
        std::string bytes(std::uniform_int_distribution<size_t>(0, maxLength)(random), '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        // Small length fields are the interesting ones: often clear the high bytes of a few words.
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
            if (random() % 2 == 0)
                bytes[i + 2] = bytes[i + 3] = 0;
        return bytes;
    }

    std::string randomFormat()
    {
        // Real codes plus a space, a comma, the unknown 'x' and digits; sizeof - 1 leaves out the
        // terminating zero so it is never picked.
        static const char codes[] = "bBhHiIlLfdsMSt ,x0123";
        // Zero to eight codes; an empty format trips unpack's len > 0 assertion and counts as a
        // failure.
        std::string format(std::uniform_int_distribution<size_t>(0, 8)(random), ' ');
        for (char& c : format)
            c = codes[random() % (sizeof(codes) - 1)];
        return format;
    }
};

TEST_F(BadInputTest, ReadersSurviveArbitraryBytes)
{
    // The string-factory slot points at a C function returning a new StdString box, so the string
    // codes also build buffers during the run.
    lua_pushcfunction(L, [](lua_State* state) -> int {
        StdString::push(state, ONEW StdString());
        return 1;
    });
    int32_t factory = luaL_ref(L, LUA_REGISTRYINDEX);
    sTLS.SetThreadGetLuaStringFuncIndex(&factory);

    // The packet sits at stack index 1 for every round, and lua_settop(L, 1) after each call keeps
    // it there.
    WorldPacket packet(3);
    WorldPacket target(0);
    WorldPacket::push_no_gc(L, &packet);  // index 1 from here on
    int failures = 0;
    int successes = 0;
    std::string problem;  // the first broken promise; the streams are captured, so no assertion inside
    captured([&] {
        // The loop stops at the first broken promise so that problem keeps the earliest message.
        for (int round = 0; round < 20000 && problem.empty(); ++round) {
            const std::string bytes = randomBytes(48);
            // The packet is reset to opcode 3 before each round's bytes are appended.
            packet.Initialize(3);
            packet.append(bytes.data(), bytes.size());
            // Start ranges over 0..size inclusive, so reading from the very end is covered too.
            const size_t start = random() % (bytes.size() + 1);
            const std::string format = randomFormat();

            packet.rpos(start);
            lua_getfield(L, 1, "unpack");
            lua_pushvalue(L, 1);
            lua_pushstring(L, format.c_str());
            // Success must leave rpos within the size; failure must put it back at start.
            if (lua_pcall(L, 2, LUA_MULTRET, 0) == LUA_OK) {
                ++successes;
                if (packet.rpos() > packet.size())
                    problem = "unpack read past the size with " + format;
            } else {
                ++failures;
                if (packet.rpos() != start)
                    problem = "failing unpack moved rpos with " + format;
            }
            lua_settop(L, 1);

            // Each native reader starts from the same position; only ReadBigString's output is
            // checked, and it must not exceed the packet size.
            packet.rpos(start);
            packet.ReadPacket(target);
            packet.rpos(start);
            StdString text;
            packet.ReadBinary(text);
            packet.rpos(start);
            packet.ReadBigString(text);
            if (text.size() > packet.size())
                problem = "ReadBigString gave more than the packet holds";

            // c_inner_mp_unpack decodes the raw bytes directly: on success it leaves one value,
            // popped here, so the top returns to 1 either way.
            if (c_inner_mp_unpack(L, bytes.data(), bytes.size()))
                lua_pop(L, 1);
            if (lua_gettop(L) != 1)
                problem = "c_inner_mp_unpack left the stack unbalanced";
        }
    });
    EXPECT_EQ(problem, "");
    // The generator reaches both outcomes.
    EXPECT_GT(failures, 1000);
    // Both counts above 1000 show the generator reaches the success and failure paths, so neither
    // promise is checked vacuously.
    EXPECT_GT(successes, 1000);
}

}  // namespace
