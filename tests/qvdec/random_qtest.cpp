// Arbitrary text given to qvdec_parseToken and qvdec_decrypt is refused with a
// code, never a crash: random strings and random damage to good ones, a
// bounded number of them from fixed seeds.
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

// Random text, mostly alphabet characters so that much of it decodes, with
// some padding characters and arbitrary bytes mixed in.
std::string randomText(std::mt19937& random, size_t maximum)
{
    std::string text(random() % (maximum + 1), '\0');
    for (char& c : text) {
        unsigned roll = random() % 100;
        if (roll < 90)
            c = qvtest::alphabet()[random() % 64];
        else if (roll < 92)
            c = qvtest::padding();
        else
            c = static_cast<char>(1 + random() % 255);
    }
    return text;
}

// Changes, inserts or removes a few characters.
std::string damage(std::string text, std::mt19937& random)
{
    for (int i = 1 + random() % 3; i > 0 && !text.empty(); --i) {
        size_t at = random() % text.size();
        switch (random() % 3) {
        case 0: text[at] = static_cast<char>(1 + random() % 255); break;
        case 1: text.insert(at, 1, qvtest::alphabet()[random() % 64]); break;
        default: text.erase(at, 1); break;
        }
    }
    return text;
}

}  // namespace

TEST(Random, ParseTokenRefusesArbitraryText)
{
    std::mt19937 random(21);
    CapturedStdout quiet;
    QvTokenInfo untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    for (int i = 0; i < 3000; ++i) {
        QvTokenInfo info = untouched;
        std::string text = randomText(random, i % 2 ? 400 : 1000);
        int code = qvdec_parseToken(&info, text.c_str());
        ASSERT_EQ(code, text.empty() ? 1 : 6) << text;
        ASSERT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
    }
}

TEST(Random, DamagedTokensVerifyOnlyAsIssued)
{
    if (!qvtest::builtWithTestCertificate())
        GTEST_SKIP() << "libqvdec is built with another certificate than the test one";
    std::mt19937 random(22);
    qvtest::TokenIssuer issuer;
    qvtest::TokenRecord record;
    record.userId = 77;
    const std::string token = issuer.issue(record);
    CapturedStdout quiet;
    for (int i = 0; i < 1000; ++i) {
        QvTokenInfo info;
        int code = qvdec_parseToken(&info, damage(token, random).c_str());
        // Damage the decoder skips leaves the token as issued.
        ASSERT_TRUE(code == 6 || (code == 0 && std::strcmp(info.userId, "77") == 0)) << code;
    }
}

TEST(Random, DecryptRefusesArbitraryText)
{
    std::mt19937 random(23);
    const Bytes key = qvtest::fromText("0123456789abcdef");
    CapturedStdout quiet;
    for (int i = 0; i < 20000; ++i) {
        std::string text = randomText(random, 300);
        char* out = nullptr;
        int outlen = -1;
        int code = qvdec_decrypt(&out, &outlen, text.c_str(), key.data(), 16);
        ASSERT_TRUE(code == (text.empty() ? 1 : 4) || code == 5) << code << " " << text;
        ASSERT_EQ(out, nullptr);
    }
}

TEST(Random, DamagedTextsStayInsideTheirBuffer)
{
    // Without a checksum a damaged text may still decrypt; its length must
    // then fit what was decoded.
    std::mt19937 random(24);
    const Bytes key = qvtest::fromText("0123456789abcdef");
    CapturedStdout quiet;
    for (int i = 0; i < 3000; ++i) {
        std::string data(1 + random() % 100, 'd');
        char* text = nullptr;
        ASSERT_EQ(qvdec_encrypt(&text, data.data(), static_cast<int>(data.size()), key.data(), 16), 0);
        std::string damaged = damage(text, random);
        std::free(text);
        char* out = nullptr;
        int outlen = -1;
        int code = qvdec_decrypt(&out, &outlen, damaged.c_str(), key.data(), 16);
        ASSERT_TRUE(code == 0 || code == 4 || code == 5) << code;
        if (code == 0) {
            ASSERT_GE(outlen, 0);
            ASSERT_LE(static_cast<size_t>(outlen) + 6, damaged.size() / 4 * 3);
            ASSERT_EQ(out[outlen], '\0');
        }
        std::free(out);
    }
}
