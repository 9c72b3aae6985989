#pragma once
// The world packet: the opcode-tagged byte buffer in which game servers and their clients exchange
// messages, and its script module "WorldPacket" with the format-string codec.
//
// Scripts see a packet in one of two forms. A boxed packet (kind "worldpacket", see LuaHelper.h) is
// owned by the script: its "__gc" deletes the packet. A light packet is a bare pointer pushed as light
// userdata: the native side owns it and keeps it alive while scripts can reach it. Opening the module
// makes the packet methods the metatable of every light userdata of the state, so any light userdata
// a script holds is taken for a packet: native code must hand scripts no other light userdata.
//
// The codec (pack, unpack, put) reads short format strings: a code letter, then an optional decimal
// repeat count (missing or 0 means 1); spaces and commas are ignored.
//
//   b B  1 byte      h H  2 bytes     i I  4 bytes     l L  8 bytes     (signed / unsigned on read)
//   f    binary32    d    binary64
//   s    uint16 length, bytes: a string or string buffer of at most 65,535 bytes; read as a string
//   M    as s; read as a string buffer from the thread's factory (TLS), else as a string
//   S    uint32 length, bytes: a string buffer of at most 5,242,880 bytes; read as M
//   t    uint32 length, a table serialized by c_inner_mp_pack (LuaMsgPack.h)
//
// Frames nest one packet in another: uint32 length (size + 2), uint16 opcode, the bytes.
//
// Script failures follow LuaHelper's failed-check reaction ("lua stack"); decoding failures are also
// logged under "WorldPacket unpack". A failing unpack leaves the read position where it was; a failing
// pack keeps the values appended before the failing one.
//
// A packet is used by one thread at a time; it takes no lock.

#include "Common/ByteBuffer.h"
#include "Common/LuaHelper.h"

class StdString;
class WorldPacket;
LUA_KIND(WorldPacket, "worldpacket");

class WorldPacket : public ByteBuffer {
public:
    static constexpr size_t kMaxShortString = 0xFFFF;
    static constexpr size_t kMaxBigString = 0x500000;
    static constexpr uint32_t kMaxFrameLength = 157286399;

    WorldPacket() {}
    explicit WorldPacket(uint16_t opcode, size_t reserve = 0) : ByteBuffer(reserve) { m_opcode = opcode; }

    // Clears the packet (capacity kept) and sets the opcode.
    void Initialize(uint16_t opcode)
    {
        clear();
        m_opcode = opcode;
    }

    // Typed put: false, after the put error on standard output, when the value would pass the size.
    bool PutByte(uint32_t offset, uint8_t value) { return put(offset, value); }
    bool PutShort(uint32_t offset, uint16_t value) { return put(offset, value); }
    bool PutInt(uint32_t offset, uint32_t value) { return put(offset, value); }
    bool PutInt64(uint32_t offset, uint64_t value) { return put(offset, value); }
    bool PutFloat(uint32_t offset, float value) { return put(offset, value); }
    bool PutDouble(uint32_t offset, double value) { return put(offset, value); }

    // Appends `packet` as a frame, in one append: false, nothing written, when this packet is full.
    // `packet` may be this packet.
    bool AppendPacket(const WorldPacket& packet);
    // Appends `packet`'s bytes from 0 to its size, without a header. False as AppendPacket.
    bool AppendPacketData(const WorldPacket& packet);
    // Reads the frame at the read position into `packet`, leniently: a length field out of 2..
    // kMaxFrameLength leaves `packet` untouched; bytes past the size read as zeros. Reading a packet's
    // frame into itself leaves it holding the frame, read position 0.
    void ReadPacket(WorldPacket& packet);
    // `text` := the uint16-length string at the read position, leniently (zeros past the size).
    void ReadBinary(StdString& text);
    // `text` := the uint32-length string at the read position. A length past the size or above
    // kMaxBigString is logged, leaves `text` empty and the read position unchanged, and gives false.
    bool ReadBigString(StdString& text);
    // Appends the bytes. False as AppendPacket.
    bool WriteBuff(const char* bytes, size_t length) { return append(bytes, length); }

    // The packet at `index`: a light userdata's pointer, a packet box's object, else null.
    static WorldPacket* check(lua_State* L, int index);
    // Boxes the packet; from then on the script owns it.
    static void push_gc(lua_State* L, WorldPacket* packet);
    // Pushes the packet as light userdata; the caller keeps it.
    static void push_no_gc(lua_State* L, WorldPacket* packet);

private:
    // ReadPacket into another packet; false when the length field left it untouched.
    bool readFrame(WorldPacket& packet);
};

extern "C" int luaopen_WorldPacket(lua_State* L);
