/*
 * Implements the XXTEA byte scheme described in the header. xxteaEncrypt pads the input and
 * appends its length, and xxteaDecrypt undoes the transform and then checks that length and the
 * zero padding. Both copy the bytes into a fresh allocator buffer and pass it to transformBytes.
 * transformBytes loads the 16-byte key and the data as little-endian words, runs one block
 * transform over all of them, and stores the words back. Because readWord and writeWord fix the
 * byte order, the results do not depend on the host's endianness.
 */
#include "Common/Network/Xxtea.h"

#include <limits.h>
#include <string.h>

#include "Common/Memory/MemJeAlloc.h"

namespace {

// Added to sum once per round. Decryption starts from rounds times this value, which wraps modulo
// 2^32 exactly as the encrypting sum did.
const uint32_t kDelta = 0x9e3779b9;

// The key word is chosen by the low two bits of p together with the round's e. Encryption and
// decryption must therefore pass the same p for the same word: n - 1 for the last word, 0 for the
// first.
inline uint32_t mix(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const uint32_t key[4])
{
    return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
}

inline uint32_t readWord(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

inline void writeWord(unsigned char* bytes, uint32_t word)
{
    bytes[0] = static_cast<unsigned char>(word);
    bytes[1] = static_cast<unsigned char>(word >> 8);
    bytes[2] = static_cast<unsigned char>(word >> 16);
    bytes[3] = static_cast<unsigned char>(word >> 24);
}

void readKey(const unsigned char* keyBytes, uint32_t key[4])
{
    for (int i = 0; i < 4; ++i)
        key[i] = readWord(keyBytes + 4 * i);
}

}  // namespace

void xxteaEncryptBlock(uint32_t* v, size_t n, const uint32_t key[4])
{
    if (n < 2)
        return;
    // Fewer words get more rounds: n = 2 gives 6 + 26 = 32 rounds, and n = 3 gives 6 + 17 = 23.
    unsigned rounds = 6 + static_cast<unsigned>(52 / n);
    uint32_t sum = 0;
    uint32_t z = v[n - 1];
    while (rounds-- > 0) {
        sum += kDelta;
        const uint32_t e = (sum >> 2) & 3;
        size_t p = 0;
        for (; p < n - 1; ++p) {
            const uint32_t y = v[p + 1];
            z = v[p] += mix(sum, y, z, p, e, key);
        }
        const uint32_t y = v[0];
        z = v[n - 1] += mix(sum, y, z, p, e, key);
    }
}

void xxteaDecryptBlock(uint32_t* v, size_t n, const uint32_t key[4])
{
    if (n < 2)
        return;
    unsigned rounds = 6 + static_cast<unsigned>(52 / n);
    uint32_t sum = rounds * kDelta;
    uint32_t y = v[0];
    while (rounds-- > 0) {
        const uint32_t e = (sum >> 2) & 3;
        size_t p = n - 1;
        for (; p > 0; --p) {
            const uint32_t z = v[p - 1];
            y = v[p] -= mix(sum, y, z, p, e, key);
        }
        const uint32_t z = v[n - 1];
        y = v[0] -= mix(sum, y, z, p, e, key);
        sum -= kDelta;
    }
}

// Runs the block transform over a byte buffer whose length is a multiple of 4.
static void transformBytes(unsigned char* bytes, size_t length, const unsigned char* keyBytes, bool encrypt)
{
    uint32_t key[4];
    readKey(keyBytes, key);
    const size_t n = length / 4;
    uint32_t* words = static_cast<uint32_t*>(OALLOC(n * sizeof(uint32_t)));
    for (size_t i = 0; i < n; ++i)
        words[i] = readWord(bytes + 4 * i);
    if (encrypt)
        xxteaEncryptBlock(words, n, key);
    else
        xxteaDecryptBlock(words, n, key);
    for (size_t i = 0; i < n; ++i)
        writeWord(bytes + 4 * i, words[i]);
    OFREE(words);
}

void* xxteaEncrypt(const void* data, int len, unsigned char* key, int* retlen)
{
    if (retlen != nullptr)
        *retlen = 0;
    if (key == nullptr || retlen == nullptr || len < 0 || (data == nullptr && len > 0) || len > INT_MAX - 8)
        return nullptr;
    // Example: len 5 rounds up to 8, giving 12 bytes with the length word. len 0 gives 4, which is
    // raised to 8 so the block has two words.
    const size_t padded = (static_cast<size_t>(len) + 3) & ~size_t(3);
    const size_t total = padded + 4 < 8 ? 8 : padded + 4;
    unsigned char* out = static_cast<unsigned char*>(OALLOC(total));
    memset(out, 0, total);
    if (len > 0)
        memcpy(out, data, static_cast<size_t>(len));
    writeWord(out + total - 4, static_cast<uint32_t>(len));
    transformBytes(out, total, key, true);
    *retlen = static_cast<int>(total);
    return out;
}

void* xxteaDecrypt(const void* data, int len, unsigned char* key, int* retlen)
{
    if (retlen != nullptr)
        *retlen = 0;
    if (key == nullptr || retlen == nullptr || data == nullptr || len < 8 || len % 4 != 0)
        return nullptr;
    const size_t total = static_cast<size_t>(len);
    unsigned char* out = static_cast<unsigned char*>(OALLOC(total));
    memcpy(out, data, total);
    transformBytes(out, total, key, false);
    const uint32_t plainLength = readWord(out + total - 4);
    const size_t padded = (static_cast<size_t>(plainLength) + 3) & ~size_t(3);
    // The recorded length must reproduce exactly this buffer's size, which also rejects lengths
    // too large to fit.
    bool valid = plainLength <= total - 4 && (padded + 4 < 8 ? 8 : padded + 4) == total;
    for (size_t i = plainLength; valid && i < total - 4; ++i)
        valid = out[i] == 0;
    if (!valid) {
        OFREE(out);
        return nullptr;
    }
    out[plainLength] = 0;
    *retlen = static_cast<int>(plainLength);
    return out;
}
