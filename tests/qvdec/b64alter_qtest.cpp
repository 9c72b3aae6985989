// The base64 variant: bit layout pinned once, every short length against the
// reference, and the room, padding and skipping rules of both directions.
#include "qvdec/b64alter.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/qvdec/QvTestSupport.h"

using qvtest::Bytes;

namespace {

// Encodes `data` into a buffer that holds `size` bytes of room plus one '#' sentinel. Any write at
// index `size` or later changes the sentinel and fails the check. The returned string holds only
// the characters the encoder reports.
std::string encode(const Bytes& data, size_t size)
{
    std::string buffer(size + 1, '#');   // one sentinel byte past the room
    size_t written = b64AlterEncode(data.data(), data.size(), &buffer[0], size);
    EXPECT_EQ(buffer[size], '#') << "wrote past the room";
    // With no room there is nowhere to put even the NUL, so buffer[0] stays '#' and strlen would
    // run on into the sentinel; only the count is checked.
    if (size == 0) {
        EXPECT_EQ(written, 0u);
        return std::string();
    }
    // strlen matching the count proves a NUL sits right after the last character, inside the room.
    EXPECT_EQ(std::strlen(buffer.c_str()), written);
    return buffer.substr(0, written);
}

// Decodes into `size` bytes of room followed by a 0xEE sentinel, checks the reported count never
// exceeds the room, and trims the buffer to that count.
Bytes decode(const std::string& text, size_t size)
{
    Bytes buffer(size + 1, 0xEE);
    size_t written = b64AlterDecode(text.c_str(), buffer.data(), size);
    EXPECT_EQ(buffer[size], 0xEE) << "wrote past the room";
    EXPECT_LE(written, size);
    buffer.resize(written);
    return buffer;
}

// Builds text from alphabet positions, where a negative position stands for the padding character;
// {63, 48, -1, -1} gives two letters then two padding characters.
std::string letters(std::initializer_list<int> positions)
{
    std::string text;
    for (int position : positions)
        text += position < 0 ? qvtest::padding() : qvtest::alphabet()[position];
    return text;
}

// The decoding rules applied one character at a time, as plainly as they read.
Bytes decodeByRules(const std::string& text, size_t size)
{
    const std::string& alphabet = qvtest::alphabet();
    Bytes out;
    // `value` gathers 6 bits per alphabet character; `count` is how many characters of the current
    // group are pending (0 to 3).
    uint32_t value = 0;
    int count = 0;
    for (char c : text) {
        // The room left is measured before each character, because `out` only grows a whole group
        // or a padded tail at a time.
        size_t room = size - out.size();
        if (c == qvtest::padding()) {
            // Three pending characters hold 18 bits; the top 16 become two bytes and the low 2
            // bits are dropped. Two pending hold 12 bits; the top 8 become one byte. With zero or
            // one pending, or too little room, nothing is added, and padding ends decoding either
            // way.
            if (count == 3 && room >= 2) {
                out.push_back(static_cast<unsigned char>(value >> 10));
                out.push_back(static_cast<unsigned char>(value >> 2));
            } else if (count == 2 && room >= 1) {
                out.push_back(static_cast<unsigned char>(value >> 4));
            }
            break;
        }
        size_t position = alphabet.find(c);
        // Any character outside the alphabet is skipped without touching the group.
        if (position == std::string::npos)
            continue;
        value = (value << 6) | static_cast<uint32_t>(position);
        if (++count == 4) {
            // A full group yields three bytes only if all three fit; otherwise decoding stops, so
            // no group is ever written in part.
            if (room < 3)
                break;
            out.push_back(static_cast<unsigned char>(value >> 16));
            out.push_back(static_cast<unsigned char>(value >> 8));
            out.push_back(static_cast<unsigned char>(value));
            value = 0;
            count = 0;
        }
    }
    return out;
}

}  // namespace

TEST(B64Alter, PinsTheBitLayout)
{
    // 00 10 83 10 51 87 = 000000 000001 000010 000011 000100 000101 000110 000111
    EXPECT_EQ(encode({0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, 64), letters({0, 1, 2, 3, 4, 5, 6, 7}));
    // 0xFF is 111111 followed by 11: the second character is 11 padded with 0000, which is 110000,
    // or 48. Two 0xFF bytes end with 1111 padded with 00, which is 60.
    EXPECT_EQ(encode({0xFF}, 64), letters({63, 48, -1, -1}));
    EXPECT_EQ(encode({0xFF, 0xFF}, 64), letters({63, 63, 60, -1}));
    EXPECT_EQ(encode({}, 64), "");
}

TEST(B64Alter, EveryShortLengthMatchesTheReferenceAndRoundTrips)
{
    std::mt19937 random(8);
    for (size_t n = 0; n <= 64; ++n) {
        Bytes data(n);
        for (auto& byte : data)
            byte = static_cast<unsigned char>(random());
        // The room is the encoded length plus three spare bytes. For n = 4 that is 8 characters in
        // a room of 11, more than the 9 that 8 characters and a NUL need.
        std::string text = encode(data, (n + 2) / 3 * 4 + 3);
        EXPECT_EQ(text, qvtest::encodeReference(data)) << n;
        // The decoding room is three bytes per group plus two. For 8 characters that is 8 bytes,
        // above the 6 that can come out.
        EXPECT_EQ(decode(text, text.size() / 4 * 3 + 2), data) << n;
    }
}

TEST(B64Alter, EncodingStopsBeforeTheRoomRunsOut)
{
    // Each group of four needs more than four bytes of room; a NUL always follows.
    const Bytes six = {1, 2, 3, 4, 5, 6};
    const std::string full = qvtest::encodeReference(six);
    // Room 4 gives nothing, because four characters plus the NUL need 5. Room 8 still gives only
    // the first group, because two groups need 9.
    struct Case { size_t size; size_t characters; } cases[] = {
        {0, 0}, {1, 0}, {4, 0}, {5, 4}, {8, 4}, {9, 8}, {64, 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(six, c.size), full.substr(0, c.characters)) << "size " << c.size;
    // A final partial group needs the same room.
    EXPECT_EQ(encode({1, 2, 3, 4}, 8), full.substr(0, 4));
    EXPECT_EQ(encode({1, 2, 3, 4}, 9), qvtest::encodeReference({1, 2, 3, 4}));
}

TEST(B64Alter, DecodingSkipsCharactersOutsideTheAlphabet)
{
    const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    std::string text = qvtest::encodeReference(data);
    std::string noisy;
    for (char c : text)
        noisy += std::string(" \n\x01\x7f\xff", 5) + c;
    EXPECT_EQ(decode(noisy, 64), data);
}

TEST(B64Alter, PaddingEndsTheTextAndShortGroupsAreDropped)
{
    struct Case { std::string text; Bytes expected; } cases[] = {
        {letters({63, 48, -1, -1}) + letters({0, 1, 2, 3}), {0xFF}},   // nothing after padding
        {letters({63, 63, 60, -1}), {0xFF, 0xFF}},
        {letters({63, -1}), {}},                                        // one pending character
        {letters({-1}), {}},
        {letters({0, 1}), {}},                                          // no padding: dropped
        {letters({0, 1, 2}), {}},
        {letters({0, 1, 2, 3, 4}), {0x00, 0x10, 0x83}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.text, 64), c.expected) << c.text;
}

TEST(B64Alter, DecodingStopsBeforeTheRoomRunsOut)
{
    const std::string six = qvtest::encodeReference({1, 2, 3, 4, 5, 6});
    const std::string two = qvtest::encodeReference({1, 2});
    const std::string one = qvtest::encodeReference({1});
    struct Case { std::string text; size_t size; Bytes expected; } cases[] = {
        {six, 0, {}}, {six, 2, {}}, {six, 3, {1, 2, 3}}, {six, 5, {1, 2, 3}}, {six, 6, {1, 2, 3, 4, 5, 6}},
        {two, 1, {}}, {two, 2, {1, 2}},
        {one, 0, {}}, {one, 1, {1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.text, c.size), c.expected) << c.text << " in " << c.size;
}

TEST(B64Alter, DecodingFollowsTheRulesOnRandomText)
{
    // Mostly alphabet runs, which the decoder takes four at a time, broken by
    // other bytes and the odd padding character at any position.
    std::mt19937 random(9);
    for (int i = 0; i < 20000; ++i) {
        std::string text(random() % 40, '\0');
        for (char& c : text) {
            // About 85 in 100 characters come from the alphabet and 3 are padding. The rest are
            // bytes 1 to 255, never NUL, because NUL would end the C string the decoder reads.
            unsigned roll = random() % 100;
            c = roll < 85 ? qvtest::alphabet()[random() % 64]
                : roll < 88 ? qvtest::padding()
                            : static_cast<char>(1 + random() % 255);
        }
        // The room runs from 0 to the text length plus 3, so rooms smaller than the decoded output
        // come up often.
        size_t size = random() % (text.size() + 4);
        ASSERT_EQ(decode(text, size), decodeByRules(text, size)) << text << " in " << size;
    }
}
