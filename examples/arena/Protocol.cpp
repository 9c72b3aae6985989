/*
 * Turns one raw client frame back into its opcode and plain body: the opcode comes from the
 * header, the rest is decrypted when a session key is given, then inflated or copied depending on
 * the compressed flag.
 */
#include "examples/arena/Protocol.h"

#include <string.h>
#include <zlib.h>

#include "Common/Memory/MemJeAlloc.h"
#include "Common/Network/SocketMsg.h"
#include "Common/Network/Xxtea.h"

namespace arena {

namespace {

bool inflateBody(const uint8_t* data, size_t size, ByteVector& body)
{
    // Inflation gets a kMaxInflatedBody buffer, so a body that would not fit makes uncompress fail
    // and the frame is refused; the vector is then shrunk to the real length.
    body.resize(kMaxInflatedBody);
    uLongf length = static_cast<uLongf>(body.size());
    if (uncompress(body.data(), &length, data, static_cast<uLong>(size)) != Z_OK)
        return false;
    body.resize(length);
    return true;
}

}  // namespace

bool OpenClientFrame(const char* frame, uint32_t size, const unsigned char* key, uint16_t* opcode,
                     ByteVector& body)
{
    if (size < 4)
        return false;
    // Bytes 2 and 3 hold cmd little-endian, after the 2-byte size.
    uint16_t cmd = static_cast<uint16_t>(static_cast<uint8_t>(frame[2]) | static_cast<uint8_t>(frame[3]) << 8);
    *opcode = cmd & ~SocketMsg::kCompressedFlag;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(frame + 4);
    size_t length = size - 4;

    uint8_t* plain = nullptr;
    if (key != nullptr) {
        int plainLength = 0;
        plain = static_cast<uint8_t*>(xxteaDecrypt(data, static_cast<int>(length),
                                                   const_cast<unsigned char*>(key), &plainLength));
        if (plain == nullptr)
            return false;
        data = plain;
        length = static_cast<size_t>(plainLength);
    }
    bool ok = true;
    if (cmd & SocketMsg::kCompressedFlag)
        ok = inflateBody(data, length, body);
    else
        body.assign(data, data + length);
    if (plain != nullptr)
        OFREE(plain);
    return ok;
}

}  // namespace arena
