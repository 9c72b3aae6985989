/*
 * Checks StdString's native members by copying its C_str view, pointer and length together, into a
 * std::string, so embedded zero bytes and the digits AppendNumber writes are compared exactly.
 */
#include "Common/LStdString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const StdString& s)
{
    LuaString view = s.C_str();
    return std::string(view.str, view.len);
}

TEST(StdStringTest, NativeMembers)
{
    StdString s;
    s.Assign(LuaString{"a\0b", 3});
    EXPECT_EQ(s.Size(), 3u);
    s.Append(LuaString{"cd", 2});
    EXPECT_EQ(text(s), std::string("a\0bcd", 5));
    s.AppendNumber(0.1);
    // The five bytes already held plus the 22 characters written for 0.1 make 27, which is where
    // the "42" below begins.
    EXPECT_EQ(text(s), std::string("a\0bcd0.10000000000000000555", 27));
    s.AppendNumber(42);
    EXPECT_EQ(text(s).substr(27), "42");
}

TEST(StdStringTest, ReplaceRefusesAStartBeyondTheEnd)
{
    StdString s;
    s.assign("hello");
    EXPECT_TRUE(s.Replace(2, 100, "x"));
    EXPECT_EQ(text(s), "hex");
    // Start 3 equals the size of "hex", which is accepted and appends; start 5 on the four-byte
    // "hex!" below lies past the end and is refused, leaving the text unchanged.
    EXPECT_TRUE(s.Replace(3, 0, "!"));
    EXPECT_EQ(text(s), "hex!");
    EXPECT_FALSE(s.Replace(5, 0, "?"));
    EXPECT_FALSE(s.Replace(0xFFFFFFFF, 1, "?"));
    EXPECT_EQ(text(s), "hex!");
}

TEST(StdStringTest, ClearMemoryGivesStorageBack)
{
    StdString s;
    s.assign(1000, 'x');
    const size_t capacity = s.capacity();
    s.clear();
    EXPECT_EQ(s.capacity(), capacity);
    s.ClearMemory();
    EXPECT_EQ(s.Size(), 0u);
    EXPECT_LT(s.capacity(), capacity);
}

}  // namespace
