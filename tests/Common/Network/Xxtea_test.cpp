#include "Common/Network/Xxtea.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Common/Memory/MemJeAlloc.h"

// Known answers of the block transform. They were computed by a separate Python implementation of the
// published algorithm (written apart from this C++ one) and agree with the widely quoted vector for an
// all-zero key and block (053704ab 575d8c80).
TEST(Xxtea, BlockKnownAnswers)
{
    const struct {
        std::vector<uint32_t> plain;
        uint32_t key[4];
        std::vector<uint32_t> cipher;
    } cases[] = {
        {{0, 0}, {0, 0, 0, 0}, {0x053704ab, 0x575d8c80}},
        {{0x01234567, 0x89abcdef}, {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x8b0131b3, 0x9e6a8b29}},
        {{1, 2, 3}, {0xdeadbeef, 0xcafebabe, 0x12345678, 0x9abcdef0}, {0x60376366, 0xc82cacc4, 0xf93b3b1c}},
        {{0, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666},
         {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         {0xbf165ff9, 0xf8a1a864, 0x333046c7, 0xb81eec04, 0xc39ecfb3, 0x06bf8432, 0xa88fae22}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> words = c.plain;
        xxteaEncryptBlock(words.data(), words.size(), c.key);
        EXPECT_EQ(words, c.cipher);
        xxteaDecryptBlock(words.data(), words.size(), c.key);
        EXPECT_EQ(words, c.plain);
    }
    uint32_t single = 42;
    const uint32_t key[4] = {1, 2, 3, 4};
    xxteaEncryptBlock(&single, 1, key);
    EXPECT_EQ(single, 42u);
}

// The byte scheme: zero padding to whole words, the plain length in the last word, at least two words.
// Expected bytes from the same Python implementation.
TEST(Xxtea, ByteSchemeKnownAnswers)
{
    unsigned char key[] = "0123456789abcdef";
    const struct {
        std::string plain;
        const char* cipherHex;
    } cases[] = {
        {"", "2c9527f090cd31d7"},
        {"hello", "44b08d5d74d5d9c96a2daedd"},
        {"0123456789ab", "29894871752ed4bd124f097b7fada3ca"},
    };
    for (const auto& c : cases) {
        int length = 0;
        unsigned char* cipher = static_cast<unsigned char*>(
            xxteaEncrypt(c.plain.data(), static_cast<int>(c.plain.size()), key, &length));
        ASSERT_NE(cipher, nullptr);
        std::string hex;
        for (int i = 0; i < length; ++i) {
            char two[3];
            snprintf(two, sizeof(two), "%02x", cipher[i]);
            hex += two;
        }
        EXPECT_EQ(hex, c.cipherHex) << c.plain;
        OFREE(cipher);
    }
}

TEST(Xxtea, RoundTripsEveryShortLengthAndRefusesDamage)
{
    std::mt19937 random(11);
    for (int length = 0; length <= 70; ++length) {
        unsigned char key[16];
        for (unsigned char& k : key)
            k = static_cast<unsigned char>(random());
        std::string plain(static_cast<size_t>(length), '\0');
        for (char& c : plain)
            c = static_cast<char>(random());
        int cipherLength = 0;
        char* cipher = static_cast<char*>(xxteaEncrypt(plain.data(), length, key, &cipherLength));
        ASSERT_NE(cipher, nullptr);
        EXPECT_EQ(cipherLength, length == 0 ? 8 : ((length + 3) & ~3) + 4);
        int plainLength = -1;
        char* back = static_cast<char*>(xxteaDecrypt(cipher, cipherLength, key, &plainLength));
        ASSERT_NE(back, nullptr) << length;
        EXPECT_EQ(std::string(back, static_cast<size_t>(plainLength)), plain);
        OFREE(back);

        // A wrong key leaves garbage where the length and the padding must be.
        key[0] ^= 0x80;
        int wrongLength = -1;
        void* wrong = xxteaDecrypt(cipher, cipherLength, key, &wrongLength);
        if (wrong != nullptr)  // a 1 in 2^32-ish chance, never for this seed
            ADD_FAILURE() << "wrong key accepted at length " << length;
        OFREE(wrong);
        EXPECT_EQ(wrongLength, 0);
        OFREE(cipher);
    }

    unsigned char key[16] = {};
    int length = -1;
    const char data[12] = {};
    EXPECT_EQ(xxteaDecrypt(data, 4, key, &length), nullptr);    // one word
    EXPECT_EQ(xxteaDecrypt(data, 10, key, &length), nullptr);   // not whole words
    EXPECT_EQ(xxteaEncrypt(data, -1, key, &length), nullptr);
    EXPECT_EQ(xxteaEncrypt(data, 4, nullptr, &length), nullptr);
    EXPECT_EQ(xxteaEncrypt(nullptr, 4, key, &length), nullptr);
    EXPECT_EQ(length, 0);
}
