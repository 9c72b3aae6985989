/*
 * Implements packet framing and reading on WorldPacket, and the script methods of the module
 * "WorldPacket". Scripts write values with pack, patch them in place with put and read them back
 * with unpack, each driven by a format string of one-letter codes with optional repeat counts.
 * Strings carry a 2- or 4-byte length prefix, and tables travel as length-prefixed msgpack.
 * Packets reach scripts either boxed, owned by the script and freed through "__gc", or as light
 * userdata, which share one metatable set in luaopen_WorldPacket. A frame nests one packet in
 * another as a uint32 length, a uint16 opcode and the body.
 */
#include "Common/LWorldPacket.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "Common/LStdString.h"
#include "Common/LuaMsgPack.h"
#include "Common/NGLog.h"
#include "Common/Tls.h"

/* ---------------------------------------------------------------------------------------------
 * The packet
 * ------------------------------------------------------------------------------------------- */

bool WorldPacket::AppendPacket(const WorldPacket& packet)
{
    // The length field counts the opcode and the body, so a 10-byte body appends 16 bytes with the
    // length 12; all three values are read before appendSpace, which may grow and move the
    // storage.
    const size_t length = packet.size();
    const uint32_t frameLength = static_cast<uint32_t>(length + 2);
    const uint16_t opcode = packet.m_opcode;
    uint8_t* at = appendSpace(6 + length);
    if (at == nullptr)
        return false;
    // The bytes first: when `packet` is this packet, the header must not overwrite them before they
    // are copied, and growing may have moved them.
    if (length != 0)
        memmove(at + 6, packet.contents(), length);
    memcpy(at, &frameLength, 4);
    memcpy(at + 4, &opcode, 2);
    return true;
}

bool WorldPacket::AppendPacketData(const WorldPacket& packet)
{
    // Only the body is appended, with no length or opcode.
    return append(packet.contents(), packet.size());
}

bool WorldPacket::readFrame(WorldPacket& packet)
{
    // With fewer than 4 bytes left, the read position still moves by 4 and packet is not touched.
    if (!fits(_rpos, 4)) {
        _rpos += 4;
        return false;
    }
    const uint32_t length = read<uint32_t>();
    // A length below 2 cannot hold the opcode; the read position stays just after the length field
    // and packet keeps its contents.
    if (length < 2 || length > kMaxFrameLength)
        return false;
    const uint16_t opcode = read<uint16_t>();
    // packet takes the frame's opcode before its body is copied in.
    packet.Initialize(opcode);
    const size_t n = length - 2;
    if (n != 0) {
        // A body that runs past the end is replaced by n zero bytes, and the read position still
        // moves by n.
        if (fits(_rpos, n))
            packet.append(contents() + _rpos, n);
        else
            packet.appendZeros(n);
        _rpos += n;
    }
    return true;
}

void WorldPacket::ReadPacket(WorldPacket& packet)
{
    // Reading a frame into the packet being read needs a detour, because readFrame initializes its
    // target before it copies the body and would wipe the source. The frame goes into a local
    // packet whose storage then replaces this one's, with the read position at its start.
    if (&packet != this) {
        readFrame(packet);
        return;
    }
    WorldPacket frame;
    if (!readFrame(frame))
        return;
    _storage.swap(frame._storage);
    _rpos = 0;
    _wpos = frame._wpos;
    m_opcode = frame.m_opcode;
}

void WorldPacket::ReadBinary(StdString& text)
{
    // The text is emptied first, so a zero length leaves it empty; a length past the end gives n
    // NUL bytes and still advances the read position.
    text.clear();
    const uint16_t n = read<uint16_t>();
    if (n == 0)
        return;
    if (fits(_rpos, n))
        text.assign(reinterpret_cast<const char*>(contents()) + _rpos, n);
    else
        text.assign(n, '\0');
    _rpos += n;
}

bool WorldPacket::ReadBigString(StdString& text)
{
    text.clear();
    // On every failure the text stays empty, the read position is unchanged and the reason is
    // logged.
    if (!fits(_rpos, 4)) {
        sLog.Error("WorldPacket unpack", "Read EOF: ReadBigString, opcode(%u)", static_cast<unsigned>(m_opcode));
        return false;
    }
    uint32_t n;
    memcpy(&n, contents() + _rpos, 4);
    // The bounds are measured from just after the 4-byte length, which has not been consumed yet.
    if (!fits(_rpos + 4, n)) {
        sLog.Error("WorldPacket unpack", "Read EOF: ReadBigString, opcode(%u)", static_cast<unsigned>(m_opcode));
        return false;
    }
    if (n > kMaxBigString) {
        sLog.Error("WorldPacket unpack", "Read invalid length: ReadBigString, opcode(%u)",
                   static_cast<unsigned>(m_opcode));
        return false;
    }
    text.assign(reinterpret_cast<const char*>(contents()) + _rpos + 4, n);
    // The length and the body are consumed together, only on success.
    _rpos += 4 + n;
    return true;
}

WorldPacket* WorldPacket::check(lua_State* L, int index)
{
    // A light userdata is taken as a packet as it is; only a boxed packet has its kind checked.
    if (lua_type(L, index) == LUA_TLIGHTUSERDATA)
        return static_cast<WorldPacket*>(lua_touserdata(L, index));
    return LuaBox<WorldPacket>::check(L, index);
}

void WorldPacket::push_gc(lua_State* L, WorldPacket* packet)
{
    // The boxed form, whose "__gc" is LuaBox<WorldPacket>::collect.
    LuaBox<WorldPacket>::push(L, packet);
}

void WorldPacket::push_no_gc(lua_State* L, WorldPacket* packet)
{
    // A light userdata gets its methods from the shared light-userdata metatable and has no
    // "__gc", so the script never frees it.
    lua_pushlightuserdata(L, packet);
}

/* ---------------------------------------------------------------------------------------------
 * Format strings
 * ------------------------------------------------------------------------------------------- */

namespace {

// One letter of a format and how many values it stands for.
struct FormatItem {
    char code;
    uint32_t count;
};

// One parse step: the code at *format and the repeat count after it (missing or 0 means 1, large
// counts saturate). False at the end of the format.
inline bool nextItem(const char** format, FormatItem* item)
{
    const char* at = *format;
    if (*at == '\0')
        return false;
    item->code = *at++;
    uint64_t count = 0;
    // Digits past the saturation point are still consumed, so "i99999999999" reads as UINT32_MAX
    // items of 'i'.
    while (*at >= '0' && *at <= '9') {
        if (count <= UINT32_MAX)
            count = count * 10 + static_cast<uint64_t>(*at - '0');
        ++at;
    }
    // So "i", "i0" and "i1" each mean one value, and "i3" means three.
    item->count = count == 0 ? 1 : (count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count));
    *format = at;
    return true;
}

inline bool isSeparator(char code)
{
    // Spaces and commas only make a format readable; a count written after one is parsed and
    // ignored.
    return code == ' ' || code == ',';
}

inline unsigned opcodeOf(const WorldPacket* pack)
{
    return pack->GetOpcode();
}

// The reaction to an append that wrote nothing: the failed check when the packet is full, the script
// error "not enough memory" when the heap could not grow it.
[[noreturn]] void appendFailed(lua_State* L, const WorldPacket* pack)
{
    // outOfRoom tells the packet's size limit apart from a heap failure; the first raises the
    // check text, the second the memory error.
    if (!pack->outOfRoom())
        LuaHelper::outOfMemory(L);
    LUA_CHECK_TEXT(L, false, "size() < 100000000");
}

// n bytes appended at the write position, or appendFailed.
inline uint8_t* room(lua_State* L, WorldPacket* pack, size_t n)
{
    // Every pack path grows the packet through here, so a failure raises before any byte of the
    // item is written.
    uint8_t* at = pack->appendSpace(n);
    if (__builtin_expect(at == nullptr, 0))
        appendFailed(L, pack);
    return at;
}

/* ---------------------------------------------------------------------------------------------
 * pack
 * ------------------------------------------------------------------------------------------- */

inline lua_Integer integerArgument(lua_State* L, int arg)
{
    // Booleans pack as 1 or 0; any other type prints its argument index to stdout and raises.
    switch (lua_type(L, arg)) {
    case LUA_TNUMBER:
        return lua_tointegerx(L, arg, nullptr);  // a float without an exact integer value gives 0
    case LUA_TBOOLEAN:
        return lua_toboolean(L, arg);
    default:
        printf("LWorldPacket_pack index %d\n", arg);
        LUA_CHECK(L, false);
    }
}

inline void packInteger(lua_State* L, WorldPacket* pack, int arg, size_t width)
{
    // Only the low width bytes survive: 300 packed with 'b' writes 44, and -1 packed with 'h'
    // writes two 0xFF bytes.
    const uint64_t value = static_cast<uint64_t>(integerArgument(L, arg));
    memcpy(room(L, pack, width), &value, width);  // the low-order bytes, little-endian
}

void packShortString(lua_State* L, WorldPacket* pack, int arg)
{
    const char* bytes;
    size_t length;
    // Accepts a buffer, or a string (a number as its text), of up to 65535 bytes behind a 2-byte
    // length.
    if (lua_isuserdata(L, arg)) {
        StdString* str = StdString::check(L, arg);
        LUA_CHECK_TEXT(L, str != nullptr, "str != __null");
        size_t size = str->size();
        LUA_CHECK(L, size<=0xFFFF);
        bytes = str->data();
        length = size;
    } else {
        size_t l = 0;
        bytes = luaL_checklstring(L, arg, &l);
        LUA_CHECK(L, l <= 0xFFFF);
        length = l;
    }
    uint8_t* at = room(L, pack, 2 + length);
    const uint16_t prefix = static_cast<uint16_t>(length);
    memcpy(at, &prefix, 2);
    memcpy(at + 2, bytes, length);
}

void packBigString(lua_State* L, WorldPacket* pack, int arg)
{
    // 'S' accepts only a buffer, of up to 0x500000 bytes, behind a 4-byte length.
    StdString* str = StdString::check(L, arg);
    LUA_CHECK_TEXT(L, str != nullptr, "str != __null");
    size_t size = str->size();
    LUA_CHECK(L, size <= 0x500000);
    uint8_t* at = room(L, pack, 4 + size);
    const uint32_t prefix = static_cast<uint32_t>(size);
    memcpy(at, &prefix, 4);
    memcpy(at + 4, str->data(), size);
}

// Both texts are returned by appendTable and become the raised check text.
const char* const kPacketFull = "size() < 100000000";
const char* const kTableTooLarge = "serialized table longer than 4 GiB";

// Serializes the table at `i` into a local buffer and appends it with its uint32 length. Returns null
// when done, else the condition that failed; raises nothing, so that the buffer is always released.
const char* appendTable(lua_State* L, WorldPacket* pack, int i)
{
    // serialized has a destructor, so this function returns a problem instead of raising through
    // it, and packTable raises only after it has returned.
    StdString serialized;
    const char* problem = c_inner_mp_pack(L, i, serialized);
    if (problem != nullptr)
        return problem;
    if (serialized.size() > UINT32_MAX)
        return kTableTooLarge;
    uint8_t* at = pack->appendSpace(4 + serialized.size());
    if (at == nullptr)
        return pack->outOfRoom() ? kPacketFull : LuaHelper::kNotEnoughMemory;
    const uint32_t prefix = static_cast<uint32_t>(serialized.size());
    memcpy(at, &prefix, 4);
    memcpy(at + 4, serialized.data(), serialized.size());
    return nullptr;
}

void packTable(lua_State* L, WorldPacket* pack, int i)
{
    LUA_CHECK(L, lua_istable(L, i));
    const char* problem = appendTable(L, pack, i);
    if (problem == LuaHelper::kNotEnoughMemory)
        LuaHelper::outOfMemory(L);
    LUA_CHECK_TEXT(L, problem == nullptr, problem);
}

void packValue(lua_State* L, WorldPacket* pack, char code, int arg)
{
    switch (code) {
    // Upper- and lower-case integer codes pack alike; the case only matters in unpack.
    case 'b': case 'B': packInteger(L, pack, arg, 1); break;
    case 'h': case 'H': packInteger(L, pack, arg, 2); break;
    case 'i': case 'I': packInteger(L, pack, arg, 4); break;
    case 'l': case 'L': packInteger(L, pack, arg, 8); break;
    case 'f': {
        // 'f' rounds the number to float precision.
        const float value = static_cast<float>(luaL_checknumber(L, arg));
        memcpy(room(L, pack, 4), &value, 4);
        break;
    }
    case 'd': {
        const double value = luaL_checknumber(L, arg);
        memcpy(room(L, pack, 8), &value, 8);
        break;
    }
    case 's': case 'M': packShortString(L, pack, arg); break;
    case 'S': packBigString(L, pack, arg); break;
    case 't': packTable(L, pack, arg); break;
    default:
        sLog.Error("WorldPacket pack", "unknown pack code(%d), opcode(%u)", static_cast<unsigned char>(code),
                   opcodeOf(pack));
        LUA_CHECK(L, false);
    }
}

// Arguments are consumed in order from 3, so "b2h" packs arguments 3 and 4 as bytes and argument 5
// as a 16-bit value. Items already appended stay in the packet when a later one raises.
int LWorldPacket_pack(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    const char* format = luaL_checkstring(L, 2);
    int arg = 3;
    FormatItem item;
    while (nextItem(&format, &item)) {
        if (isSeparator(item.code))
            continue;
        for (uint32_t n = item.count; n > 0; --n)
            packValue(L, pack, item.code, arg++);
    }
    return 0;
}

/* ---------------------------------------------------------------------------------------------
 * unpack. Reads at a copy of the read position, stored back only when every item succeeded. The
 * storage is looked up afresh for every item and after every call that can run script code (the
 * string factory, allocations that run finalizers), which may change the packet.
 * ------------------------------------------------------------------------------------------- */

const int kUnpackRoom = 150;
// Stack slots one item may need: its value, and the factory call's function, handler and result.
const int kSlotsPerItem = 4;

// The state of one unpack call, shared by every item reader.
struct Unpacker {
    lua_State* L;
    WorldPacket* pack;
    // The working read position, advanced item by item.
    size_t pos;
    // The number of values pushed so far, which unpack returns.
    int pushed;
    int room;  // free stack slots still guaranteed

    // Written as a subtraction so that at + n cannot wrap around; a position past the size fails.
    bool has(size_t at, size_t n) const { return at <= pack->size() && n <= pack->size() - at; }
    const uint8_t* bytes(size_t at) const { return pack->contents() + at; }
};

[[noreturn]] void readEof(Unpacker& u, const char* kind, char letter)
{
    sLog.Error("WorldPacket unpack", "Read EOF: %s(%c), opcode(%u)", kind, letter, opcodeOf(u.pack));
    LUA_CHECK(u.L, false);
}

template <typename T>
inline void unpackInteger(Unpacker& u, char code)
{
    if (!u.has(u.pos, sizeof(T)))
        readEof(u, "integer", code);
    T value;
    memcpy(&value, u.bytes(u.pos), sizeof(T));
    u.pos += sizeof(T);
    // 'I' reads 0 to 4294967295, while 'L' reads signed like 'l'.
    lua_pushinteger(u.L, static_cast<lua_Integer>(value));
}

template <typename T>
inline void unpackNumber(Unpacker& u, char code)
{
    if (!u.has(u.pos, sizeof(T)))
        readEof(u, "number", code);
    T value;
    memcpy(&value, u.bytes(u.pos), sizeof(T));
    const double number = value;
    // The negated test makes NaN, for which every comparison is false, fail along with the
    // infinities.
    if (!(fabs(number) <= DBL_MAX)) {
        sLog.Error("WorldPacket unpack", "Read NAN/INF: number(%c), opcode(%u)", code, opcodeOf(u.pack));
        LUA_CHECK(u.L, false);
    }
    u.pos += sizeof(T);
    lua_pushnumber(u.L, number);
}

// Calls this thread's string factory for one buffer, left on the stack; false, nothing pushed, when
// there is none or it failed (already reported).
bool newBufferFromFactory(lua_State* L)
{
    TLS* tls = TLS::getSingletonPtr();
    const int32_t factory = tls != nullptr ? tls->GetThreadLuaStringFuncIndex() : -1;
    if (factory == -1 || !LuaHelper::pushFunction(L, factory))
        return false;
    return LuaHelper::luaCall(L, 0, 1);
}

void unpackString(Unpacker& u, char code)
{
    lua_State* L = u.L;
    // 'S' and 't' have a 4-byte length and 's' and 'M' a 2-byte one; errors name 'M' as 's'.
    const size_t prefix = (code == 'S' || code == 't') ? 4 : 2;
    const char letter = code == 'M' ? 's' : code;
    if (!u.has(u.pos, prefix))
        readEof(u, "string", letter);
    uint32_t n = 0;
    // n starts at 0, so a 2-byte prefix fills only its low-order bytes.
    memcpy(&n, u.bytes(u.pos), prefix);
    const size_t start = u.pos + prefix;
    if (!u.has(start, n))
        readEof(u, "string", letter);

    // Only 's' becomes a script string directly; 'M' and 'S' become a buffer from the factory when
    // there is one, else a script string.
    if (code == 's') {
        lua_pushlstring(L, reinterpret_cast<const char*>(u.bytes(start)), n);
    } else if (code == 't') {
        // Decoding allocates, and finalizers may change the packet meanwhile: decode a copy.
        void* copy = lua_newuserdata(L, n);
        if (!u.has(start, n))
            readEof(u, "string", letter);
        memcpy(copy, u.bytes(start), n);
        const bool decoded = c_inner_mp_unpack(L, static_cast<const char*>(copy), n);
        LUA_CHECK_TEXT(L, decoded, "false");
        LUA_CHECK(L, (lua_istable(L, -1)));
        // Removes the copy, leaving the decoded table as the item's one value.
        lua_remove(L, -2);
    } else if (newBufferFromFactory(L)) {
        StdString* str = StdString::check(L, -1);
        LUA_CHECK_TEXT(L, str != nullptr, "str != __null");
        // The factory ran script code, which may have shrunk the packet.
        if (!u.has(start, n))
            readEof(u, "string", letter);
        str->assign(reinterpret_cast<const char*>(u.bytes(start)), n);
    } else {
        // The bounds are checked again because even a failed factory call may have run script
        // code.
        if (!u.has(start, n))
            readEof(u, "string", letter);
        lua_pushlstring(L, reinterpret_cast<const char*>(u.bytes(start)), n);
    }
    // The position moves past the prefix and the body only once the value is on the stack.
    u.pos = start + n;
}

void unpackValue(Unpacker& u, char code)
{
    // Stack space is topped up in steps: from 150, after 147 items fewer than 4 slots remain
    // guaranteed, so another 150 are requested.
    if (u.room < kSlotsPerItem) {
        LUA_CHECK(u.L, lua_checkstack(u.L, kUnpackRoom));
        u.room = kUnpackRoom;
    }
    switch (code) {
    case 'b': unpackInteger<int8_t>(u, code); break;
    case 'B': unpackInteger<uint8_t>(u, code); break;
    case 'h': unpackInteger<int16_t>(u, code); break;
    case 'H': unpackInteger<uint16_t>(u, code); break;
    case 'i': unpackInteger<int32_t>(u, code); break;
    case 'I': unpackInteger<uint32_t>(u, code); break;
    case 'l': case 'L': unpackInteger<int64_t>(u, code); break;
    case 'f': unpackNumber<float>(u, code); break;
    case 'd': unpackNumber<double>(u, code); break;
    case 's': case 'M': case 'S': case 't': unpackString(u, code); break;
    default:
        sLog.Error("WorldPacket unpack", "unknown unpack code(%d), opcode(%u)", static_cast<unsigned char>(code),
                   opcodeOf(u.pack));
        LUA_CHECK(u.L, false);
    }
    ++u.pushed;
    --u.room;
}

int LWorldPacket_unpack(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    const char* format = luaL_checkstring(L, 2);
    LUA_CHECK(L, lua_checkstack(L, kUnpackRoom));
    size_t len = pack->size();
    // An empty packet raises even when the format names no items.
    LUA_CHECK(L, len > 0);
    Unpacker u = {L, pack, pack->rpos(), 0, kUnpackRoom};
    FormatItem item;
    while (nextItem(&format, &item)) {
        if (isSeparator(item.code))
            continue;
        for (uint32_t n = item.count; n > 0; --n)
            unpackValue(u, item.code);
    }
    pack->rpos(u.pos);
    return u.pushed;
}

/* ---------------------------------------------------------------------------------------------
 * put
 * ------------------------------------------------------------------------------------------- */

// put's integer value: a boolean gives 1 or 0, anything else the engine's conversion or 0.
inline lua_Integer putInteger(lua_State* L)
{
    // Unlike pack, a type other than number or boolean gives 0 instead of raising.
    if (lua_type(L, 4) == LUA_TBOOLEAN)
        return lua_toboolean(L, 4);
    return lua_tointegerx(L, 4, nullptr);
}

int LWorldPacket_put(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    // The offset defaults to 0; a write that pack->put refuses raises with the text "false".
    const uint32_t offset = static_cast<uint32_t>(luaL_optinteger(L, 2, 0));
    const char* format = luaL_checkstring(L, 3);
    // Exactly one code per call, with no repeat count.
    LUA_CHECK(L, strlen(format) == 1);
    bool written = true;
    switch (format[0]) {
    case 'b': case 'B': written = pack->put(offset, static_cast<uint8_t>(putInteger(L))); break;
    case 'h': case 'H': written = pack->put(offset, static_cast<uint16_t>(putInteger(L))); break;
    case 'i': case 'I': written = pack->put(offset, static_cast<uint32_t>(putInteger(L))); break;
    case 'l': case 'L': written = pack->put(offset, static_cast<uint64_t>(putInteger(L))); break;
    case 'f': written = pack->put(offset, static_cast<float>(luaL_checknumber(L, 4))); break;
    case 'd': written = pack->put(offset, static_cast<double>(luaL_checknumber(L, 4))); break;
    // Separators are accepted and write nothing.
    case ' ': case ',': break;
    default:
        sLog.Error("WorldPacket put", "unknown put code(%d), opcode(%u)", static_cast<unsigned char>(format[0]),
                   opcodeOf(pack));
        LUA_CHECK(L, false);
    }
    LUA_CHECK_TEXT(L, written, "false");
    return 0;
}

/* ---------------------------------------------------------------------------------------------
 * Frames, strings and the small methods
 * ------------------------------------------------------------------------------------------- */

int LWorldPacket_writePacket(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    WorldPacket* pack2 = WorldPacket::check(L, 2);
    LUA_CHECK_TEXT(L, pack2 != nullptr, "pack2 != __null");
    // appendFailed tells the packet's size limit apart from a heap failure.
    if (!pack->AppendPacket(*pack2))
        appendFailed(L, pack);
    return 0;
}

int LWorldPacket_writePacketData(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    WorldPacket* pack2 = WorldPacket::check(L, 2);
    LUA_CHECK_TEXT(L, pack2 != nullptr, "pack2 != __null");
    if (!pack->AppendPacketData(*pack2))
        appendFailed(L, pack);
    return 0;
}

int LWorldPacket_readPacket(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    WorldPacket* pack2 = WorldPacket::check(L, 2);
    LUA_CHECK_TEXT(L, pack2 != nullptr, "pack2 != __null");
    // Reads the next frame of pack into pack2; an unreadable frame raises nothing.
    pack->ReadPacket(*pack2);
    return 0;
}

int LWorldPacket_readStdString(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    // The buffer argument is required; readStdString reads a 2-byte length and readBigString a
    // 4-byte one.
    LUA_CHECK(L, lua_gettop(L) >= 2);
    StdString* str = StdString::check(L, 2);
    LUA_CHECK_TEXT(L, str != nullptr, "str != __null");
    pack->ReadBinary(*str);
    return 0;
}

int LWorldPacket_readBigString(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    LUA_CHECK(L, lua_gettop(L) >= 2);
    StdString* str = StdString::check(L, 2);
    LUA_CHECK_TEXT(L, str != nullptr, "str != __null");
    // A failed read is only logged, and the script sees an empty buffer.
    pack->ReadBigString(*str);
    return 0;
}

int LWorldPacket_writeBuff(lua_State* L)
{
    LUA_CHECK(L, lua_gettop(L) >= 1);
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    size_t length = 0;
    // Only a string or a number writes anything; any other type, or empty text, returns quietly.
    const char* bytes = lua_tolstring(L, 2, &length);
    if (bytes == nullptr || length == 0)
        return 0;
    const bool written = pack->WriteBuff(bytes, length);
    // A refused write raises with the full-packet text.
    LUA_CHECK_TEXT(L, written, kPacketFull);
    return 0;
}

int LWorldPacket_capacity(lua_State* L)
{
    LUA_CHECK(L, lua_gettop(L) >= 1);
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    lua_pushinteger(L, static_cast<lua_Integer>(pack->Capacity()));
    return 1;
}

int LWorldPacket_getOpcode(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    lua_pushinteger(L, pack->GetOpcode());
    return 1;
}

int LWorldPacket_setOpcode(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    // A non-integer opcode becomes 0, and larger values keep only their low 16 bits.
    pack->SetOpcode(static_cast<uint16_t>(lua_tointegerx(L, 2, nullptr)));
    return 0;
}

int LWorldPacket_size(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    lua_pushinteger(L, static_cast<lua_Integer>(pack->size()));
    return 1;
}

int LWorldPacket_rpos(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    lua_pushinteger(L, static_cast<lua_Integer>(pack->rpos()));
    return 1;
}

int LWorldPacket_wpos(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    lua_pushinteger(L, static_cast<lua_Integer>(pack->wpos()));
    return 1;
}

int LWorldPacket_str(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    lua_pushlstring(L, reinterpret_cast<const char*>(pack->contents()), pack->size());
    return 1;
}

int LWorldPacket_reset(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    // Unlike init, a missing opcode is taken as 0 instead of raising.
    pack->Initialize(static_cast<uint16_t>(lua_tointegerx(L, 2, nullptr)));
    return 0;
}

int LWorldPacket_init(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    LUA_CHECK(L, lua_gettop(L) >= 2);
    pack->Initialize(static_cast<uint16_t>(lua_tointegerx(L, 2, nullptr)));
    return 0;
}

int LWorldPacket_clearMemory(lua_State* L)
{
    WorldPacket* pack = WorldPacket::check(L, 1);
    LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null");
    pack->clearMemory();
    return 0;
}

// new(opcode, reserve): the reservation is capped at the storage limit, beyond which no packet grows.
int LWorldPacket_new(lua_State* L)
{
    const uint16_t opcode = static_cast<uint16_t>(lua_tointegerx(L, 1, nullptr));
    // The reservation is truncated to 32 bits before the cap applies.
    size_t reserve = static_cast<uint32_t>(lua_tointegerx(L, 2, nullptr));
    if (reserve > ByteBuffer::kMaxStorage)
        reserve = ByteBuffer::kMaxStorage;
    LuaBox<WorldPacket>::pushNew(L, [=] { return ONEW WorldPacket(opcode, reserve); });
    return 1;
}

// The methods of light and boxed packets alike.
#define WORLDPACKET_METHODS                           \
    {"capacity", LWorldPacket_capacity},              \
    {"getOpcode", LWorldPacket_getOpcode},            \
    {"setOpcode", LWorldPacket_setOpcode},            \
    {"size", LWorldPacket_size},                      \
    {"rpos", LWorldPacket_rpos},                      \
    {"wpos", LWorldPacket_wpos},                      \
    {"str", LWorldPacket_str},                        \
    {"reset", LWorldPacket_reset},                    \
    {"init", LWorldPacket_init},                      \
    {"clearMemory", LWorldPacket_clearMemory},        \
    {"put", LWorldPacket_put},                        \
    {"pack", LWorldPacket_pack},                      \
    {"unpack", LWorldPacket_unpack},                  \
    {"writePacket", LWorldPacket_writePacket},        \
    {"writePacketData", LWorldPacket_writePacketData}, \
    {"readPacket", LWorldPacket_readPacket},          \
    {"readStdString", LWorldPacket_readStdString},    \
    {"readBigString", LWorldPacket_readBigString},

// Only boxed packets get writeBuff and "__gc".
const luaL_Reg kBoxedMethods[] = {
    WORLDPACKET_METHODS
    {"writeBuff", LWorldPacket_writeBuff},
    {"__gc", LuaBox<WorldPacket>::collect},
    {nullptr, nullptr},
};

const luaL_Reg kLightMethods[] = {
    WORLDPACKET_METHODS
    {nullptr, nullptr},
};

#undef WORLDPACKET_METHODS

const luaL_Reg kModule[] = {
    {"new", LWorldPacket_new},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_WorldPacket(lua_State* L)
{
    LuaBox<WorldPacket>::open(L, kBoxedMethods);

    // Lua gives all light userdata one shared metatable; this table, indexing itself, becomes it,
    // so every light userdata in the state answers these method names.
    luaL_newlib(L, kLightMethods);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    // A null light userdata is enough to reach that shared metatable; both values are then popped.
    lua_pushlightuserdata(L, nullptr);
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_pop(L, 2);

    luaL_newlib(L, kModule);
    return 1;
}
