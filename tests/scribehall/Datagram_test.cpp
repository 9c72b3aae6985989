// The datagram's rules, in-process: one row per rule and boundary, each with what the store must make of
// the bytes (a line with its type, name and text, a command with its number, or the drop reason).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "scribehall/Datagram.h"

namespace {

struct Row {
    const char* rule;
    std::string bytes;
    DatagramKind kind;
    DropReason reason;
    int type;
    std::string name;
    std::string text;
    long command;
};

Row line(const char* rule, const std::string& bytes, int type, const std::string& name, const std::string& text)
{
    return Row{rule, bytes, kDatagramLine, kDropNone, type, name, text, 0};
}

Row command(const char* rule, const std::string& bytes, long number)
{
    return Row{rule, bytes, kDatagramCommand, kDropNone, 0, "", "", number};
}

Row drop(const char* rule, const std::string& bytes, DropReason reason)
{
    return Row{rule, bytes, kDatagramDropped, reason, 0, "", "", 0};
}

TEST(Datagram, RulesTable)
{
    const std::string name242(242, 'n');  // the longest name whose day file fits in 255 bytes
    const Row rows[] = {
        line("plain line", "0login|user 42 logged in", 0, "login", "user 42 logged in"),
        line("two-byte name", "1ab|x", 1, "ab", "x"),
        line("type 9 is a line (the store has no root for it)", "9nine|t", 9, "nine", "t"),
        line("empty text", "2empty|", 2, "empty", ""),
        line("bars in the text", "0bars|a|b|", 0, "bars", "a|b|"),
        line("text ends at an embedded NUL", std::string("0nul|before\0after", 17), 0, "nul", "before"),
        line("242-byte name", "0" + name242 + "|long", 0, name242, "long"),
        line("65535 bytes", "0big|" + std::string(65535 - 5, 'b'), 0, "big", std::string(65535 - 5, 'b')),
        command("flush", ">1", LOGCMD_FLUSH),
        command("other command", ">2", 2),
        command("bare command", ">", 0),
        command("command with text after the number", ">1abc", 1),
        drop("zero bytes", "", kDropEmpty),
        drop("NUL first", std::string("\0" "0login|x", 9), kDropEmpty),
        drop("65536 bytes", "0big|" + std::string(65536 - 5, 'b'), kDropTooLong),
        drop("no bar", "0nobar text", kDropNoBar),
        drop("bar only", "|", kDropNameLength),
        drop("one-byte name", "0a|x", kDropNameLength),
        drop("256-byte name", "0" + std::string(256, 'o') + "|x", kDropNameLength),
        drop("non-digit type", "xname|t", kDropBadType),
        drop("slash in the name", "0dir/name|t", kDropSlashInName),
        drop("243-byte name", "0" + std::string(243, 'm') + "|y", kDropNameTooLongForFile),
        drop("255-byte name", "0" + std::string(255, 'm') + "|y", kDropNameTooLongForFile),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        Datagram parsed = parseDatagram(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(row.kind, parsed.kind);
        EXPECT_EQ(row.reason, parsed.reason) << dropReasonName(parsed.reason);
        if (row.kind == kDatagramLine) {
            EXPECT_EQ(row.type, parsed.type);
            EXPECT_EQ(std::to_string(row.type) + row.name, std::string(parsed.key, parsed.keyLength));
            EXPECT_EQ(row.name, std::string(parsed.name, parsed.nameLength));
            EXPECT_EQ(row.text, std::string(parsed.text, parsed.textLength));
        }
        if (row.kind == kDatagramCommand) {
            EXPECT_EQ(row.command, parsed.command);
        }
    }
}

// A zero-length packet may come without a buffer: no byte is read.
TEST(Datagram, NullBufferOfZeroLengthIsEmpty)
{
    Datagram parsed = parseDatagram(nullptr, 0);
    EXPECT_EQ(kDatagramDropped, parsed.kind);
    EXPECT_EQ(kDropEmpty, parsed.reason);
}

// Only the given bytes are read: a command number and a line end at the length, not at a NUL beyond it.
TEST(Datagram, ReadsOnlyTheGivenLength)
{
    const char bytes[] = ">12345|0login|text-beyond";
    EXPECT_EQ(12, parseDatagram(bytes, 3).command);
    Datagram parsed = parseDatagram(bytes + 7, 10);
    ASSERT_EQ(kDatagramLine, parsed.kind);
    EXPECT_EQ("tex", std::string(parsed.text, parsed.textLength));
}

TEST(Datagram, EveryReasonHasItsOwnName)
{
    std::set<std::string> names;
    for (int reason = kDropNone; reason < kDropReasonCount; ++reason)
        EXPECT_TRUE(names.insert(dropReasonName(static_cast<DropReason>(reason))).second) << reason;
}

}  // namespace
