// Text encryption: the exact layout against a reference AES pass, round trips
// of every short length, and the code and printed text of every refusal.
#include "qvdec/qvdec.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/qvdec/QvTestSupport.h"
#include "tests/support/Captured.h"

using qvtest::Bytes;
using test_support::CapturedStdout;

namespace {

const Bytes kKey = qvtest::fromText("0123456789abcdef");
const Bytes kOtherKey = qvtest::fromText("fedcba9876543210");
// A non-null pointer that is never dereferenced. A refused call must leave `*out` equal to it.
char* const kUntouched = reinterpret_cast<char*>(0x1234);

std::string encrypt(const Bytes& data, const Bytes& key = kKey)
{
    // The library's buffer is copied into a std::string and released with std::free.
    char* out = nullptr;
    EXPECT_EQ(qvdec_encrypt(&out, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                            key.data(), static_cast<int>(key.size())), 0);
    std::string text = out != nullptr ? out : "";
    std::free(out);
    return text;
}

// Decrypts `text`; returns the code, and the bytes in `data` on success.
int decrypt(const std::string& text, Bytes* data, const Bytes& key = kKey)
{
    // `out` and `outlen` start at marker values that a refused call must leave in place.
    char* out = kUntouched;
    int outlen = -7;
    int code = qvdec_decrypt(&out, &outlen, text.c_str(), key.data(), static_cast<int>(key.size()));
    if (code != 0) {
        EXPECT_EQ(out, kUntouched);
        EXPECT_EQ(outlen, -7);
        return code;
    }
    // On success the buffer holds `outlen` bytes followed by a NUL.
    EXPECT_EQ(out[outlen], '\0');
    data->assign(out, out + outlen);
    std::free(out);
    return code;
}

// The plain text the library encrypts: marker, data, zero filler, last byte L mod 16.
Bytes layout(const Bytes& data)
{
    Bytes text = qvtest::marker();
    text.insert(text.end(), data.begin(), data.end());
    // The size is rounded up to the next multiple of 16, and a whole extra block is added when it
    // is already a multiple. Marker and data of 20 bytes give 32 bytes ending in 4. Marker and
    // data of 16 bytes give 32 bytes ending in 0, so the text length is always total - 16 + last
    // byte.
    size_t remainder = text.size() % 16;
    text.resize(text.size() - remainder + 16, 0);
    text.back() = static_cast<unsigned char>(remainder);
    return text;
}

// A text encrypted by the reference from the given plain bytes.
std::string craft(const Bytes& plain, const Bytes& key = kKey)
{
    // Encrypts with the reference AES (true selects encryption, as false decrypts in the tests)
    // and then encodes with the reference base64.
    return qvtest::encodeReference(qvtest::aesReference(true, key, plain));
}

Bytes randomBytes(size_t size, std::mt19937& random)
{
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(random());
    return bytes;
}

}  // namespace

TEST(Cipher, TenBytesMakeTwoBlocksIn44Characters)
{
    const Bytes data = qvtest::fromText("0123456789");
    std::string text = encrypt(data);
    // 32 bytes form 11 groups of three, the last one partial, so the text is 44 characters.
    EXPECT_EQ(text.size(), 44u);
    Bytes plain = qvtest::aesReference(false, kKey, qvtest::decodeReference(text));
    ASSERT_EQ(plain.size(), 32u);
    EXPECT_EQ(plain, layout(data));
    EXPECT_EQ(plain[31], 0);  // 16 bytes of marker and data: a whole block follows

    Bytes back;
    EXPECT_EQ(decrypt(text, &back), 0);
    EXPECT_EQ(back, data);
}

TEST(Cipher, EveryShortLengthRoundTripsInTheLayout)
{
    std::mt19937 random(11);
    // Lengths start at 1 because encryption refuses empty data.
    for (size_t n = 1; n <= 64; ++n) {
        Bytes data = randomBytes(n, random);
        std::string text = encrypt(data);
        // An exact match with the reference shows the text depends only on the data and the key.
        EXPECT_EQ(text, craft(layout(data))) << n;
        Bytes back;
        EXPECT_EQ(decrypt(text, &back), 0) << n;
        EXPECT_EQ(back, data) << n;
    }
}

TEST(Cipher, LongTextRoundTrips)
{
    std::mt19937 random(12);
    Bytes data = randomBytes(100000, random);
    std::string text = encrypt(data);
    EXPECT_EQ(text, craft(layout(data)));
    Bytes back;
    EXPECT_EQ(decrypt(text, &back), 0);
    EXPECT_EQ(back, data);
}

TEST(Cipher, MarkerAloneDecryptsToNothing)
{
    // qvdec_encrypt refuses empty data, but a peer's text may hold the marker only.
    Bytes back = {1};
    // `back` starts non-empty, so an empty result proves it was reassigned.
    EXPECT_EQ(decrypt(craft(layout({})), &back), 0);
    EXPECT_TRUE(back.empty());
}

TEST(Cipher, EncryptRefusals)
{
    const char data[] = "data";
    struct Case { char** out; const char* data; int datalen; const unsigned char* key; int keylen; int code; const char* text; };
    char* out = kUntouched;
    // The codes follow the refusals: a datalen not above 0 gives 1, a keylen other than 16 gives
    // 2, and a null out, data or key gives 3. Each refusal prints one line and leaves `out`
    // unchanged.
    const Case cases[] = {
        {&out, data, 0, kKey.data(), 16, 1, "error: datalen must great than 0\n"},
        {&out, data, -1, kKey.data(), 16, 1, "error: datalen must great than 0\n"},
        {&out, data, 4, kKey.data(), 15, 2, "error: keylen must be 16\n"},
        {&out, data, 4, kKey.data(), 17, 2, "error: keylen must be 16\n"},
        {&out, data, 4, kKey.data(), 0, 2, "error: keylen must be 16\n"},
        {nullptr, data, 4, kKey.data(), 16, 3, "error: encrypt failed.\n"},
        {&out, nullptr, 4, kKey.data(), 16, 3, "error: encrypt failed.\n"},
        {&out, data, 4, nullptr, 16, 3, "error: encrypt failed.\n"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case compares each printed line on its own.
        CapturedStdout capture;
        EXPECT_EQ(qvdec_encrypt(c.out, c.data, c.datalen, c.key, c.keylen), c.code);
        EXPECT_EQ(capture.take(), c.text);
        EXPECT_EQ(out, kUntouched);
    }
}

TEST(Cipher, DecryptRefusals)
{
    const std::string good = encrypt(qvtest::fromText("hello"));
    Bytes longKey = kKey;
    longKey.push_back('x');
    Bytes wrongMarker = layout(qvtest::fromText("hello"));
    // Flipping the low bit of the first plain byte spoils the marker while the rest of the layout
    // stays valid, which gives 5 rather than 4.
    wrongMarker[0] ^= 1;
    Bytes badLast16 = layout(qvtest::fromText("hello"));
    // A last byte of 16 or 255 lies outside the 0 to 15 that the layout writes, so both give code
    // 4.
    badLast16.back() = 16;
    Bytes badLast255 = badLast16;
    badLast255.back() = 255;
    // One block whose last byte 5 leaves a text of 5 bytes: shorter than the marker.
    Bytes shortText = layout({});
    shortText.back() = 5;

    struct Case { std::string text; Bytes key; int code; const char* printed; } cases[] = {
        {"", kKey, 1, "error: encstr is invalid\n"},
        {good, Bytes(kKey.begin(), kKey.end() - 1), 2, "error: keylen must be 16\n"},
        {good, longKey, 2, "error: keylen must be 16\n"},
        {"!!!!", kKey, 4, "error: decrypt failed.\n"},                                // decodes to nothing
        {qvtest::encodeReference(Bytes(20, 1)), kKey, 4, "error: decrypt failed.\n"},  // not whole blocks
        {good.substr(0, good.size() - 4), kKey, 4, "error: decrypt failed.\n"},        // a block short
        {craft(badLast16), kKey, 4, "error: decrypt failed.\n"},
        {craft(badLast255), kKey, 4, "error: decrypt failed.\n"},
        {craft(shortText), kKey, 4, "error: decrypt failed.\n"},
        {craft(wrongMarker), kKey, 5, "error: decrypt data wrong.\n"},
    };
    for (const Case& c : cases) {
        CapturedStdout capture;
        Bytes back;
        EXPECT_EQ(decrypt(c.text, &back, c.key), c.code) << c.text;
        EXPECT_EQ(capture.take(), c.printed) << c.text;
    }
}

TEST(Cipher, DecryptNullArguments)
{
    const std::string good = encrypt(qvtest::fromText("hello"));
    char* out = kUntouched;
    int outlen = -7;
    CapturedStdout capture;
    // A null text is refused with 1 before anything else. Null out, outlen or key give 4 here,
    // unlike the 3 that encryption gives.
    EXPECT_EQ(qvdec_decrypt(&out, &outlen, nullptr, kKey.data(), 16), 1);
    EXPECT_EQ(qvdec_decrypt(nullptr, &outlen, good.c_str(), kKey.data(), 16), 4);
    EXPECT_EQ(qvdec_decrypt(&out, nullptr, good.c_str(), kKey.data(), 16), 4);
    EXPECT_EQ(qvdec_decrypt(&out, &outlen, good.c_str(), nullptr, 16), 4);
    // The lines appear in the order of the calls, one per refusal.
    EXPECT_EQ(capture.take(),
              "error: encstr is invalid\nerror: decrypt failed.\nerror: decrypt failed.\nerror: decrypt failed.\n");
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(outlen, -7);
}

TEST(Cipher, WrongKeyGives4Or5)
{
    // Mostly 4: a wrong key leaves a random last byte, 16 or more 15 times in 16.
    std::mt19937 random(13);
    // Sized 6 so the code indexes it directly.
    int seen[6] = {};
    for (int i = 0; i < 200; ++i) {
        Bytes data = randomBytes(1 + random() % 40, random);
        CapturedStdout capture;
        Bytes back;
        // A random key makes the last plain byte random, so it is 16 or more in 240 of 256 cases
        // and gives 4. Otherwise the marker almost surely differs and gives 5, so 200 rounds are
        // meant to see both codes.
        int code = decrypt(encrypt(data), &back, randomBytes(16, random));
        std::string printed = capture.take();
        ASSERT_TRUE(code == 4 || code == 5) << code;
        EXPECT_EQ(printed, code == 4 ? "error: decrypt failed.\n" : "error: decrypt data wrong.\n");
        ++seen[code];
    }
    EXPECT_GT(seen[4], 0);
    EXPECT_GT(seen[5], 0);
}
