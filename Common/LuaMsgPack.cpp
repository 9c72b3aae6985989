#include "Common/LuaMsgPack.h"

#include <math.h>
#include <stdint.h>

#include <msgpack.h>

#include "Common/LStdString.h"

/* ---------------------------------------------------------------------------------------------
 * Writing. The walk uses only Lua calls that neither raise nor allocate (lua_next, raw reads), so
 * no finalizer can run and change the table under it. The tables on the path from the top one are
 * kept in a fixed array: meeting one of them again is a cycle.
 * ------------------------------------------------------------------------------------------- */

namespace {

const char* const kTooDeep = "table nested too deeply";
const char* const kCycle = "table contains itself";
const char* const kBadValue = "table holds a value that is not a boolean, number, string or table";
const char* const kNoStack = "no Lua stack room to walk the table";

int appendToString(void* data, const char* bytes, size_t length)
{
    static_cast<StdString*>(data)->append(bytes, length);
    return 0;
}

struct TableWriter {
    lua_State* L;
    msgpack_packer packer;
    const void* path[kMaxTableDepth];
    int depth;

    const char* value(int index);
    const char* table(int index);
};

const char* TableWriter::value(int index)
{
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
        lua_toboolean(L, index) ? msgpack_pack_true(&packer) : msgpack_pack_false(&packer);
        return nullptr;
    case LUA_TNUMBER:
        if (lua_isinteger(L, index))
            msgpack_pack_int64(&packer, lua_tointeger(L, index));
        else
            msgpack_pack_double(&packer, lua_tonumber(L, index));
        return nullptr;
    case LUA_TSTRING: {
        size_t length = 0;
        const char* bytes = lua_tolstring(L, index, &length);
        msgpack_pack_str(&packer, length);
        msgpack_pack_str_body(&packer, bytes, length);
        return nullptr;
    }
    case LUA_TTABLE:
        return table(index);
    default:
        return kBadValue;
    }
}

const char* TableWriter::table(int index)
{
    index = lua_absindex(L, index);
    const void* self = lua_topointer(L, index);
    for (int i = 0; i < depth; ++i)
        if (path[i] == self)
            return kCycle;
    if (depth == kMaxTableDepth)
        return kTooDeep;
    if (!lua_checkstack(L, 3))
        return kNoStack;

    // One pass to count the entries and see whether the keys are exactly 1..n.
    const size_t border = lua_rawlen(L, index);
    size_t count = 0;
    bool sequence = true;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        lua_pop(L, 1);
        ++count;
        if (sequence) {
            lua_Integer key = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : 0;
            sequence = key >= 1 && static_cast<size_t>(key) <= border;
        }
    }
    sequence = sequence && count == border;

    path[depth++] = self;
    const char* problem = nullptr;
    if (sequence) {
        msgpack_pack_array(&packer, count);
        for (size_t i = 1; i <= count && problem == nullptr; ++i) {
            lua_rawgeti(L, index, static_cast<lua_Integer>(i));
            problem = value(-1);
            lua_pop(L, 1);
        }
    } else {
        msgpack_pack_map(&packer, count);
        lua_pushnil(L);
        while (problem == nullptr && lua_next(L, index) != 0) {
            problem = value(-2);
            if (problem == nullptr)
                problem = value(-1);
            lua_pop(L, 1);
        }
        if (problem != nullptr)
            lua_pop(L, 1);  // the key lua_next left
    }
    --depth;
    return problem;
}

}  // namespace

const char* c_inner_mp_pack(lua_State* L, int index, StdString& out)
{
    TableWriter writer;
    writer.L = L;
    writer.depth = 0;
    msgpack_packer_init(&writer.packer, &out, appendToString);
    if (lua_type(L, index) != LUA_TTABLE)
        return kBadValue;
    return writer.table(index);
}

/* ---------------------------------------------------------------------------------------------
 * Reading. First a walk over the bytes checks every length and count and the nesting, so that
 * msgpack-c, which sizes its arrays by the declared counts, only ever sees counts the bytes can
 * hold. Then msgpack-c decodes, and the objects become Lua values inside a protected call, so that
 * the decoder's memory is released whatever the state raises.
 * ------------------------------------------------------------------------------------------- */

namespace {

uint64_t bigEndian(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// True when the bytes hold exactly one value, at most kMaxTableDepth containers deep, with every
// declared length inside the bytes and every count at most the bytes left. Extensions are refused.
bool wellFormed(const uint8_t* data, size_t length)
{
    uint64_t pending[kMaxTableDepth + 1];  // values still to read at each nesting level
    int depth = 0;
    pending[0] = 1;
    size_t pos = 0;
    while (true) {
        while (pending[depth] == 0) {
            if (depth == 0)
                return pos == length;
            --depth;
        }
        --pending[depth];
        if (pos >= length)
            return false;
        const uint8_t code = data[pos++];
        const size_t left = length - pos;
        int lengthBytes = 0;   // str/bin: size of the length field
        size_t fixed = 0;      // scalars: bytes after the code
        uint64_t elements = 0;
        bool container = false;
        if (code <= 0x7f || code >= 0xe0 || code == 0xc0 || code == 0xc2 || code == 0xc3) {
            fixed = 0;
        } else if (code <= 0x8f) {
            container = true;
            elements = 2u * (code & 0x0f);
        } else if (code <= 0x9f) {
            container = true;
            elements = code & 0x0f;
        } else if (code <= 0xbf) {
            fixed = code & 0x1f;
        } else {
            switch (code) {
            case 0xc4: case 0xd9: lengthBytes = 1; break;
            case 0xc5: case 0xda: lengthBytes = 2; break;
            case 0xc6: case 0xdb: lengthBytes = 4; break;
            case 0xcc: case 0xd0: fixed = 1; break;
            case 0xcd: case 0xd1: fixed = 2; break;
            case 0xca: case 0xce: case 0xd2: fixed = 4; break;
            case 0xcb: case 0xcf: case 0xd3: fixed = 8; break;
            case 0xdc: case 0xdd:
            case 0xde: case 0xdf: {
                const int countBytes = (code == 0xdc || code == 0xde) ? 2 : 4;
                if (left < static_cast<size_t>(countBytes))
                    return false;
                elements = bigEndian(data + pos, countBytes);
                if (code >= 0xde)
                    elements *= 2;
                pos += countBytes;
                container = true;
                break;
            }
            default:  // 0xc1 and the extension types
                return false;
            }
        }
        if (container) {
            if (elements > length - pos || depth == kMaxTableDepth)
                return false;
            pending[++depth] = elements;
            continue;
        }
        if (lengthBytes != 0) {
            if (left < static_cast<size_t>(lengthBytes))
                return false;
            fixed = bigEndian(data + pos, lengthBytes);
            pos += lengthBytes;
        }
        if (fixed > length - pos)
            return false;
        pos += fixed;
    }
}

struct Conversion {
    const msgpack_object* root;
    bool invalid;  // the bytes decoded but cannot be a Lua value (nil or NaN key)
};

// Pushes one decoded object; marks the conversion invalid and raises when it cannot be a Lua value.
void pushObject(lua_State* L, Conversion* conversion, const msgpack_object& object)
{
    if (!lua_checkstack(L, 3)) {
        conversion->invalid = true;
        luaL_error(L, "no stack room");
    }
    switch (object.type) {
    case MSGPACK_OBJECT_NIL: lua_pushnil(L); break;
    case MSGPACK_OBJECT_BOOLEAN: lua_pushboolean(L, object.via.boolean); break;
    case MSGPACK_OBJECT_POSITIVE_INTEGER: lua_pushinteger(L, static_cast<lua_Integer>(object.via.u64)); break;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER: lua_pushinteger(L, static_cast<lua_Integer>(object.via.i64)); break;
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64: lua_pushnumber(L, object.via.f64); break;
    case MSGPACK_OBJECT_STR: lua_pushlstring(L, object.via.str.ptr, object.via.str.size); break;
    case MSGPACK_OBJECT_BIN: lua_pushlstring(L, object.via.bin.ptr, object.via.bin.size); break;
    case MSGPACK_OBJECT_ARRAY:
        lua_createtable(L, static_cast<int>(object.via.array.size), 0);
        for (uint32_t i = 0; i < object.via.array.size; ++i) {
            pushObject(L, conversion, object.via.array.ptr[i]);
            lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
        }
        break;
    case MSGPACK_OBJECT_MAP:
        lua_createtable(L, 0, static_cast<int>(object.via.map.size));
        for (uint32_t i = 0; i < object.via.map.size; ++i) {
            pushObject(L, conversion, object.via.map.ptr[i].key);
            if (lua_isnil(L, -1) || (lua_type(L, -1) == LUA_TNUMBER && isnan(lua_tonumber(L, -1)))) {
                conversion->invalid = true;
                luaL_error(L, "nil or NaN key");
            }
            pushObject(L, conversion, object.via.map.ptr[i].val);
            lua_rawset(L, -3);
        }
        break;
    default:
        conversion->invalid = true;
        luaL_error(L, "extension type");
    }
}

int convert(lua_State* L)
{
    Conversion* conversion = static_cast<Conversion*>(lua_touserdata(L, 1));
    pushObject(L, conversion, *conversion->root);
    return 1;
}

}  // namespace

bool c_inner_mp_unpack(lua_State* L, const char* data, unsigned long len)
{
    if (!wellFormed(reinterpret_cast<const uint8_t*>(data), len) || !lua_checkstack(L, 3))
        return false;
    msgpack_unpacked decoded;
    msgpack_unpacked_init(&decoded);
    size_t offset = 0;
    if (msgpack_unpack_next(&decoded, data, len, &offset) != MSGPACK_UNPACK_SUCCESS || offset != len) {
        msgpack_unpacked_destroy(&decoded);
        return false;
    }
    Conversion conversion = {&decoded.data, false};
    lua_pushcfunction(L, convert);
    lua_pushlightuserdata(L, &conversion);
    const int status = lua_pcall(L, 1, 1, 0);
    msgpack_unpacked_destroy(&decoded);
    if (status == LUA_OK)
        return true;
    if (conversion.invalid) {
        lua_pop(L, 1);
        return false;
    }
    lua_error(L);  // the state's own failure, passed on now that the decoder's memory is gone
    return false;
}
