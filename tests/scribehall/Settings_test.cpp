// The settings' one integer parser: the whole text a decimal number within the range, nothing else.

#include <gtest/gtest.h>

#include "scribehall/Settings.h"

namespace {

// Each case runs the parser with the range 1 to 65535; the text must be decimal digits only, so
// signs, spaces, hex, exponents and trailing junk are refused, while a leading zero as in "080"
// still reads as 80.
TEST(ScribehallSettings, IntegersAreWholeDecimalNumbersInRange)
{
    const struct {
        const char* text;
        bool usable;
        int64_t value;
    } cases[] = {
        {"1", true, 1},          {"65535", true, 65535},   {"0", false, 0},      {"65536", false, 0},
        {"-1", false, 0},        {"abc", false, 0},        {"", false, 0},       {"-", false, 0},
        {"16431junk", false, 0}, {" 80", false, 0},        {"80 ", false, 0},    {"+80", false, 0},
        {"0x50", false, 0},      {"8e1", false, 0},        {"080", true, 80},    {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // The output starts at -7 so that the second check proves a refused text leaves the value
        // untouched.
        int64_t value = -7;
        EXPECT_EQ(c.usable, parseSettingInteger(c.text, 1, 65535, &value)) << "\"" << c.text << "\"";
        EXPECT_EQ(c.usable ? c.value : -7, value) << "\"" << c.text << "\"";
    }
    int64_t level = 0;
    // With a minimum of -1 a leading minus is accepted, so "-1" above was refused only for being
    // below 1; "-2" is refused for being below -1.
    EXPECT_TRUE(parseSettingInteger("-1", -1, 3, &level));
    EXPECT_EQ(-1, level);
    EXPECT_FALSE(parseSettingInteger("-2", -1, 3, &level));
}

TEST(ScribehallSettings, EveryRuleIsFoundAndIntegerFallbacksAreInRange)
{
    for (size_t i = 0; i < kSettingRuleCount; ++i) {
        const SettingRule& rule = kSettingRules[i];
        // The lookup must return the table entry itself, so two rules sharing a block and name
        // would fail here.
        EXPECT_EQ(&rule, findSettingRule(rule.block, rule.name)) << rule.block << "/" << rule.name;
        // The relay's port has no fallback: without it there is no relay.
        bool noFallback = rule.block == std::string("RelayServer") && rule.name == std::string("Port");
        if (rule.kind == kSettingInteger && !noFallback) {
            EXPECT_TRUE(rule.fallback >= rule.minimum && rule.fallback <= rule.maximum) << rule.block << "/" << rule.name;
        }
    }
    EXPECT_EQ(nullptr, findSettingRule("Listen", "NoSuchKey"));
}

}  // namespace
