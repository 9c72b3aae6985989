// The relay link's messages: exact bytes pinned once, every form read back, and what is not exactly one
// message refused.

#include <gtest/gtest.h>

#include <string>

#include "scribehall/CenterLink.h"

namespace {

std::string bytes(const LinkMessage& message)
{
    String text = formatLinkMessage(message);
    return std::string(text.data(), text.size());
}

TEST(ScribehallCenterLink, WireFormIsPinned)
{
    const struct {
        LinkMessage message;
        std::string wire;
    } cases[] = {
        {{kLinkHello, 0x0123456789abcdefull, 0}, std::string("\0SH1 hello 0123456789abcdef", 27)},
        {{kLinkWelcome, 1, 0xffffffffffffffffull}, std::string("\0SH1 welcome 0000000000000001 ffffffffffffffff", 46)},
        {{kLinkUpstream, 0, 0}, std::string("\0SH1 upstream 0000000000000000", 30)},
        {{kLinkWritten, 18446744073709551615ull, 0}, std::string("\0SH1 written 18446744073709551615", 33)},
        {{kLinkWritten, 0, 0}, std::string("\0SH1 written 0", 14)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.wire, bytes(c.message));
        LinkMessage read = parseLinkMessage(c.wire.data(), c.wire.size());
        EXPECT_EQ(c.message.kind, read.kind) << c.wire.substr(1);
        EXPECT_EQ(c.message.first, read.first) << c.wire.substr(1);
        EXPECT_EQ(c.message.second, read.second) << c.wire.substr(1);
    }
}

TEST(ScribehallCenterLink, AnythingElseIsUnknown)
{
    const std::string cases[] = {
        "",
        std::string("\0", 1),
        "SH1 written 5",                                    // no NUL
        std::string("\0SH2 written 5", 14),                 // another version
        std::string("\0SH1 written", 12),                   // no number
        std::string("\0SH1 written ", 13),                  // empty number
        std::string("\0SH1 written 5 ", 15),                // trailing space
        std::string("\0SH1 written 5x", 15),                // junk after the number
        std::string("\0SH1 written -5", 15),                // sign
        std::string("\0SH1 written 18446744073709551616", 33),  // past 64 bits
        std::string("\0SH1 written  5", 15),                // two spaces
        std::string("\0SH1 hello 0123456789ABCDEF", 27),    // capitals
        std::string("\0SH1 welcome 0000000000000001", 29),  // one number short
        std::string("\0SH1 goodbye 5", 14),
        "0login|text",                                      // a log datagram
    };
    for (const std::string& c : cases)
        EXPECT_EQ(kLinkUnknown, parseLinkMessage(c.data(), c.size()).kind) << c;
    EXPECT_EQ(kLinkUnknown, parseLinkMessage(nullptr, 0).kind);
}

TEST(ScribehallCenterLink, CenterIdIsStableAndNotZero)
{
    EXPECT_NE(0u, centerId());
    EXPECT_EQ(centerId(), centerId());
}

}  // namespace
