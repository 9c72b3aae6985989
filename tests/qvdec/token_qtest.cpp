// Login tokens: tokens issued with the test key come back field by field;
// every refused token gives code 6, prints its text and leaves `out` alone.
#include "qvdec/qvdec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/qvdec/QvTestSupport.h"
#include "tests/support/Captured.h"

using qvtest::Bytes;
using test_support::CapturedStdout;
using qvtest::TokenIssuer;
using qvtest::TokenRecord;

namespace {

class Token : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the test certificate no issued token could verify, so every test in the fixture
        // is skipped.
        if (!qvtest::builtWithTestCertificate())
            GTEST_SKIP() << "libqvdec is built with another certificate than the test one";
        // 0xA5 in every byte makes any write to `m_info` show up in the memcmp.
        std::memset(&m_untouched, 0xA5, sizeof m_untouched);
        m_info = m_untouched;
    }

    void setTimeZone(const char* zone)
    {
        // tzset rereads TZ, so the local issue-time text follows the zone just set.
        setenv("TZ", zone, 1);
        tzset();
    }

    // Parses `token` expecting `code` and the printed `text`.
    void expectCode(const std::string& token, int code, const char* text)
    {
        CapturedStdout capture;
        EXPECT_EQ(qvdec_parseToken(&m_info, token.c_str()), code);
        EXPECT_EQ(capture.take(), text);
    }

    // A refusal means code 6, its one printed line, and `m_info` byte for byte as it was set up.
    void expectRefused(const std::string& token)
    {
        expectCode(token, 6, "error: parseToken failed.\n");
        EXPECT_EQ(std::memcmp(&m_info, &m_untouched, sizeof m_info), 0) << "out was written";
    }

    TokenIssuer m_issuer;
    QvTokenInfo m_untouched;
    QvTokenInfo m_info;
};

Bytes operator+(Bytes left, const Bytes& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

TokenRecord sampleRecord()
{
    TokenRecord record;
    // The field values sit at or near their limits: field2 is 65535 and field4 is 4294967295.
    record.userId = 1234567890123ULL;
    record.text = "ab";
    for (size_t i = 0; i < record.tokenKey.size(); ++i)
        record.tokenKey[i] = static_cast<unsigned char>(0xF0 + i);
    record.issueTime = 1700000000;
    record.ip = (192u << 24) | (168u << 16) | 1u;
    record.field1 = 7;
    record.field2 = 65535;
    record.field3 = 100000;
    record.field4 = 4294967295u;
    return record;
}

}  // namespace

TEST_F(Token, FillsEveryField)
{
    setTimeZone("UTC0");
    TokenRecord record = sampleRecord();
    std::string token = m_issuer.issue(record);
    // 256 bytes make 86 groups of three, the last one partial, so the text is 344 characters.
    EXPECT_EQ(token.size(), 344u);  // 256 signature bytes of the 2048-bit test key
    expectCode(token, 0, "");
    EXPECT_STREQ(m_info.userId, "1234567890123");
    EXPECT_STREQ(m_info.text, "ab");
    EXPECT_STREQ(m_info.ip, "192.168.0.1");
    EXPECT_STREQ(m_info.issueTime, "2023-11-14 22:13:20");
    const int64_t rawTime = m_info.rawTime;  // a packed field: no reference to it
    EXPECT_EQ(rawTime, 1700000000);
    EXPECT_EQ(m_info.field1, 7);
    EXPECT_EQ(m_info.field2, 65535);
    EXPECT_EQ(m_info.field3, 100000u);
    EXPECT_EQ(m_info.field4, 4294967295u);
    EXPECT_EQ(std::memcmp(m_info.tokenKey, record.tokenKey.data(), 16), 0);
}

TEST_F(Token, FieldTextsAtTheirLimits)
{
    struct Case {
        uint64_t userId; std::string text; uint32_t ip; int64_t time; const char* zone;
        const char* userIdText; std::string fieldText; const char* ipText; const char* timeText;
    } cases[] = {
        {0, "", 0, 0, "UTC0", "0", "", "0.0.0.0", "1970-01-01 00:00:00"},
        {18446744073709551615ULL, std::string(40, 'x') + "tail", 0xFFFFFFFFu, -1, "UTC0",
         "18446744073709551615", std::string(32, 'x'), "255.255.255.255", "1969-12-31 23:59:59"},
        {42, std::string(31, 'y'), 0x0A000001u, 1700000000, "XST-8",
         "42", std::string(31, 'y'), "10.0.0.1", "2023-11-15 06:13:20"},
        {42, "z", 0x01020304u, 4102444800, "UTC0", "42", "z", "1.2.3.4", "2100-01-01 00:00:00"},
    };
    for (const Case& c : cases) {
        setTimeZone(c.zone);
        TokenRecord record = sampleRecord();
        record.userId = c.userId;
        record.text = c.text;
        record.ip = c.ip;
        record.issueTime = c.time;
        expectCode(m_issuer.issue(record), 0, "");
        EXPECT_STREQ(m_info.userId, c.userIdText);
        EXPECT_EQ(std::string(m_info.text), c.fieldText);
        EXPECT_STREQ(m_info.ip, c.ipText);
        EXPECT_STREQ(m_info.issueTime, c.timeText) << c.zone;
        const int64_t rawTime = m_info.rawTime;
        EXPECT_EQ(rawTime, c.time);
    }
    // Restores UTC so later tests do not inherit the last zone.
    setTimeZone("UTC0");
}

TEST_F(Token, TextFieldKeepsBytesAfterAnInnerZero)
{
    // Only the leading zero bytes go; the text ends at the next zero as C text does.
    TokenRecord record = sampleRecord();
    // The length form keeps the inner zero bytes that a C-string literal would cut off.
    record.text = std::string("\0\0ab\0cd", 7);
    expectCode(m_issuer.issue(record), 0, "");
    EXPECT_STREQ(m_info.text, "ab");
    // Comparing six bytes shows that "cd" after the inner zero is kept and a terminator follows
    // it.
    EXPECT_EQ(std::memcmp(m_info.text, "ab\0cd\0", 6), 0);
}

TEST_F(Token, MissingTokenGivesCode1)
{
    CapturedStdout capture;
    // A null token and an empty one are both refused with 1 and leave `m_info` alone.
    EXPECT_EQ(qvdec_parseToken(&m_info, nullptr), 1);
    EXPECT_EQ(qvdec_parseToken(&m_info, ""), 1);
    EXPECT_EQ(capture.take(), "error: strtoken is invalid\nerror: strtoken is invalid\n");
    EXPECT_EQ(std::memcmp(&m_info, &m_untouched, sizeof m_info), 0);
}

TEST_F(Token, RefusedTokensGiveCode6)
{
    TokenRecord record = sampleRecord();
    // The cases below encode signatures directly with the reference encoder, so a token is the
    // encoded signature of a packed record.
    Bytes signature = m_issuer.sign(record.pack());

    Bytes flipped = signature;
    flipped[100] ^= 0x01;
    TokenRecord wrongMarker = record;
    // Flipping one bit of the record's marker keeps a valid signature over a record that must
    // still be refused.
    wrongMarker.marker[5] ^= 0x80;
    TokenIssuer foreignIssuer("foreign_signing_key.pem");
    Bytes shortRecord = record.pack();
    // One byte short and one byte long: both are signed correctly but do not have the record's
    // exact size.
    shortRecord.pop_back();
    Bytes longRecord = record.pack();
    longRecord.push_back(0);
    TokenRecord farFuture = record;
    farFuture.issueTime = INT64_MAX;   // no local time for it

    const std::string refused[] = {
        qvtest::encodeReference(flipped),
        m_issuer.issue(wrongMarker),
        foreignIssuer.issue(record),
        qvtest::encodeReference(m_issuer.sign(shortRecord)),
        qvtest::encodeReference(m_issuer.sign(longRecord)),
        m_issuer.issue(farFuture),
        qvtest::encodeReference(Bytes(signature.begin(), signature.end() - 3)),   // truncated
        qvtest::encodeReference(signature + Bytes{1, 2, 3}),                      // trailing bytes
        "!!!!",                                                                   // decodes to nothing
        qvtest::encodeReference(Bytes(256, 0xFF)),                                 // not below the modulus
        std::string(2000, qvtest::alphabet()[5]),                                  // longer than the buffer
    };
    for (const std::string& token : refused)
        expectRefused(token);
}

TEST_F(Token, NullOutGivesCode6)
{
    CapturedStdout capture;
    // A null `out` is refused with 6, not the 1 given for a missing token.
    EXPECT_EQ(qvdec_parseToken(nullptr, m_issuer.issue(sampleRecord()).c_str()), 6);
    EXPECT_EQ(capture.take(), "error: parseToken failed.\n");
}

TEST_F(Token, CharactersOutsideTheAlphabetAreSkipped)
{
    // The variant ignores them, so line breaks inside a token do no harm.
    std::string token = m_issuer.issue(sampleRecord());
    // The inserted "\r\n" lies outside the alphabet, so decoding skips it and the signature still
    // verifies.
    token.insert(100, "\r\n");
    expectCode(token, 0, "");
    EXPECT_STREQ(m_info.userId, "1234567890123");
}
