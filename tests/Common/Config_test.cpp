/*
 * Drives the configuration parser through real files in a temporary directory. Each test writes
 * bytes, loads them with SetSource while capturing the console, and reads settings back by block
 * and setting name. Tables of cases pin the value conversions, the layouts that are accepted and
 * rejected, and the typed getters. A failing load must print exactly one error line, counted by
 * its "ERR " marker, and must keep the blocks closed before the fault. A global environment keeps
 * the console log alive for every test, and a random test checks that arbitrary bytes always give
 * a stable answer.
 */
#include "Common/Config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "Common/NGLog.h"
#include "tests/support/Captured.h"
#include "tests/support/Files.h"

namespace {

// The parser reports through the console log, which must exist for the whole run.
class LogEnvironment : public testing::Environment {
public:
    // SetUp creates the log before the first test and TearDown deletes it after the last, so every
    // parse report has a log to go to.
    void SetUp() override { log = ONEW CLog(); }
    void TearDown() override { delete log; }

private:
    CLog* log = nullptr;
};

// Registering during static initialisation puts the environment in place before the tests run; the
// test framework takes ownership of the object.
testing::Environment* const logEnvironment = testing::AddGlobalTestEnvironment(new LogEnvironment);

// The outcome of one load: SetSource's result and all it printed, so a test can check both the
// answer and the number of error lines.
struct Load {
    bool ok;
    std::string console;  // what the load printed
};

class ConfigTest : public testing::Test {
protected:
    // Writes `bytes` to a real file and returns its path.
    std::string writeFile(const std::string& bytes, const std::string& name = "test.conf")
    {
        // A second call with the same name overwrites the earlier file, which the random test uses
        // to reuse one path each round.
        const std::string path = directory / name;
        test_support::writeFile(path, bytes);
        return path;
    }

    Load loadPath(const char* path)
    {
        bool ok = false;
        // The load runs inside the capture, so its reports land in console and not in the test
        // output.
        const std::string console = test_support::printed([&] { ok = config.SetSource(path); });
        return Load{ok, console};
    }

    // Writes to the default file name and loads it, so each call replaces the file of the previous
    // call.
    Load load(const std::string& bytes) { return loadPath(writeFile(bytes).c_str()); }

    std::string value(const char* block, const char* name)
    {
        const ConfigSetting* setting = config.GetSetting(block, name);
        // The string is built from data and size so that newlines and other bytes in a value
        // survive; a missing setting reads as "<missing>", which no case uses as a real value.
        return setting != nullptr ? std::string(setting->AsString.c_str(), setting->AsString.size()) : "<missing>";
    }

    static int errorLines(const std::string& console)
    {
        int count = 0;
        // Restarts the search one past each hit to count every "ERR " occurrence; a clean load
        // must give 0 and a rejected one exactly 1.
        for (size_t at = console.find("ERR "); at != std::string::npos; at = console.find("ERR ", at + 1))
            ++count;
        return count;
    }

    // A new fixture, and so a new directory object and parser, is built for each test.
    test_support::TempDir directory{"config_test"};
    ConfigFile config;
};

}  // namespace

TEST_F(ConfigTest, ValueConversions)
{
    // Each row gives the quoted text and the three conversions expected of it. Together they show
    // that AsBool is true when the text starts with "yes" in any case or AsInt is above zero, and
    // that a yes-prefix reads as AsInt 1. AsInt skips leading blanks and stops at the first
    // non-digit ("12abc" gives 12, "3.75" gives 3). AsFloat reads hex ("0x10" gives 16) while
    // AsInt gives 0 for it, and 4294967297 gives AsInt 1, its value modulo 2^32.
    struct Case {
        const char* text;
        bool asBool;
        int asInt;
        float asFloat;
    } cases[] = {
        {"Yes", true, 1, 0.0f},        {"YES", true, 1, 0.0f},       {"yesterday", true, 1, 0.0f},
        {"no", false, 0, 0.0f},        {"No", false, 0, 0.0f},       {"none", false, 0, 0.0f},
        {"nothing", false, 0, 0.0f},   {"1", true, 1, 1.0f},         {"25", true, 25, 25.0f},
        {"0", false, 0, 0.0f},         {"-3", false, -3, -3.0f},     {"y", false, 0, 0.0f},
        {"true", false, 0, 0.0f},      {"on", false, 0, 0.0f},       {"", false, 0, 0.0f},
        {"ye", false, 0, 0.0f},        {"3.75", true, 3, 3.75f},     {" 42 ", true, 42, 42.0f},
        {"12abc", true, 12, 12.0f},    {"0x10", false, 0, 16.0f},    {"4294967297", true, 1, 4294967297.0f},
        {"no 5", false, 0, 0.0f},      {"5 no", true, 5, 5.0f},      {"-0.5", false, 0, -0.5f},
    };
    // All cases go into one block named Values as settings v0, v1 and on, so one load covers the
    // whole table; the blank after the name ends the block name.
    std::string text = "<Values \n";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        text += "v" + std::to_string(i) + "=\"" + cases[i].text + "\"\n";
    // The closing > on its own line ends the block.
    ASSERT_TRUE(load(text + ">\n").ok);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(cases[i].text);
        const ConfigSetting* setting = config.GetSetting("Values", ("v" + std::to_string(i)).c_str());
        ASSERT_NE(setting, nullptr);
        // AsString keeps the text exactly, blanks included (" 42 ").
        EXPECT_EQ(setting->AsString, cases[i].text);
        EXPECT_EQ(setting->AsBool, cases[i].asBool);
        EXPECT_EQ(setting->AsInt, cases[i].asInt);
        EXPECT_FLOAT_EQ(setting->AsFloat, cases[i].asFloat);
    }
}

// Well-formed files: each line of `expected` is block, name and the text found ("<missing>" for none).
TEST_F(ConfigTest, AcceptedLayouts)
{
    // One expected look-up: block, setting name and the exact text, or "<missing>" when GetSetting
    // must find nothing.
    struct Expect {
        const char* block;
        const char* name;
        const char* value;
    };
    struct Case {
        const char* what;
        std::string text;
        std::vector<Expect> expected;
    } cases[] = {
        {"block over many lines", "<Listen \n  Host = \"0.0.0.0\"\n  WorldServerPort=\"6029\"\n>\n",
         {{"Listen", "Host", "0.0.0.0"}, {"Listen", "WorldServerPort", "6029"}}},
        {"space before > gives an empty block", "<Listen >\n", {{"Listen", "Host", "<missing>"}}},
        {"two settings and a trailing comment", "<A x=\"1\" y=\"2\" # z=\"3\"\n>\n",
         {{"A", "x", "1"}, {"A", "y", "2"}, {"A", "z", "<missing>"}}},
        {"text after > is ignored, even a block start", "<A x=\"1\"> <B y=\"2\">\n<C z=\"3\">\n",
         {{"A", "x", "1"}, {"B", "y", "<missing>"}, {"A", "><By", "<missing>"}, {"C", "z", "3"}}},
        {"> ends the block before a name or an open quote", "<A x=\"1\"> note: y=\"2\nz=\"3\"\n<C z=\"4\">\n",
         {{"A", "x", "1"}, {"A", ">note:y", "<missing>"}, {"C", "z", "4"}}},
        {"a value may hold >", "<A x=\">\" y=\"2\">\n", {{"A", "x", ">"}, {"A", "y", "2"}}},
        {"tabs are part of the name", "<A \n\tPort=\"1\">\n", {{"A", "Port", "<missing>"}, {"A", "\tPort", "1"}}},
        {"blanks inside a name are removed", "<A Log Level = \"3\">\n", {{"A", "LogLevel", "3"}}},
        {"a repeated setting keeps the last value", "<A x=\"1\" x=\"2\">\n", {{"A", "x", "2"}}},
        {"a repeated block replaces the earlier one whole", "<A x=\"1\" y=\"1\">\n<A y=\"2\">\n",
         {{"A", "x", "<missing>"}, {"A", "y", "2"}}},
        {"the value may follow on the next line", "<A Port =\n  \"6029\">\n", {{"A", "Port", "6029"}}},
        {"look-ups are case-sensitive", "<Listen x=\"1\">\n", {{"listen", "x", "<missing>"}, {"Listen", "X", "<missing>"}}},
        {"comments of every kind", "# <A x=\"0\">\n  // <A x=\"0\">\n /* <A x=\"0\">\n still */ <A x=\"1\"\n/* y=\"0\" */ y=\"2\">\n",
         {{"A", "x", "1"}, {"A", "y", "2"}}},
        {"text before < and outside blocks is ignored", "junk x=\"0\"\nmore <A x=\"1\">\n", {{"A", "x", "1"}}},
        {"empty block and setting names", "< =\"1\">\n", {{"", "", "1"}}},
        {"an empty value is a value", "<A x=\"\">\n", {{"A", "x", ""}}},
        {"a value keeps < > = # and blanks", "<A x=\" <B y=#1> \">\n", {{"A", "x", " <B y=#1> "}, {"B", "y", "<missing>"}}},
        {"a value runs over lines, whole", "<A x=\"one\n\n# two\n/* three */\nfour\" y=\"5\">\n",
         {{"A", "x", "one\n\n# two\n/* three */\nfour"}, {"A", "y", "5"}}},
        {"text after the last newline is not read", "<A x=\"1\">\n<B y=\"2\">", {{"A", "x", "1"}, {"B", "y", "<missing>"}}},
        {"a NUL byte ends the text", std::string("<A x=\"1\">\n\0<B y=\"2\">\n", 21), {{"A", "x", "1"}, {"B", "y", "<missing>"}}},
        {"carriage returns are ordinary characters", "<A\r x=\"1\">\r\n", {{"A", "x", "<missing>"}, {"A\r", "x", "1"}}},
        {"an empty file", "", {{"A", "x", "<missing>"}}},
    };
    // Every case reuses the same parser; since each load starts afresh (see
    // EveryLoadStartsAfresh), the settings of one case never leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Load result = load(c.text);
        EXPECT_TRUE(result.ok);
        // Any printed error line fails the case even when the load returned true.
        EXPECT_EQ(errorLines(result.console), 0) << result.console;
        // Absent look-ups show where reading stopped: "><By" and ">note:y" are the names that text
        // after > would give with its blanks removed.
        for (const Expect& e : c.expected)
            EXPECT_EQ(value(e.block, e.name), e.value) << e.block << "/" << e.name;
    }
}

// Malformed files: the load fails with one error line, keeping the blocks closed before the fault.
TEST_F(ConfigTest, RejectedFiles)
{
    // Each case names the fault, the bytes placed after a valid leading block, and the message the
    // single error line must contain.
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"name followed directly by >", "<Listen>\n", "Block without name."},
        {"nothing after <", "<\n", "Block without name."},
        {"block end as the last line without newline", "<A x=\"1\"\n>", "Unterminated block."},
        {"block never ended", "<A x=\"1\"\n", "Unterminated block."},
        {"comment never ended", "/* open\n<A x=\"1\">\n", "Unterminated comment."},
        {"comment open inside a block", "<A /* x=\"1\">\n", "Unterminated block."},
        {"value never closed", "<A x=\"1>\n", "Unterminated block."},
        {"quoted value without a name", "<A \"1\">\n", "Quote without variable."},
        {"second value without a name", "<A x=\"1\" \"2\">\n", "Quote without variable."},
        {"multi-line value with an empty name", "<A =\"1\n2\">\n", "Quote without variable."},
        {"multi-line value in a block with an empty name", "< x=\"1\n2\">\n", "Quote without variable."},
        {"a second name while one waits for its value", "<A x=\n y=\"1\">\n", "Variable without value."},
        {"an = in a value on the line after its name", "<A x=\n \"a=b\">\n", "Variable without value."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The valid block Before precedes every case, so the test can check that blocks closed
        // before the fault are kept.
        const Load result = load("<Before b=\"1\">\n" + c.text);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(errorLines(result.console), 1) << result.console;
        // Every report carries the "ConfigFile: " prefix as well as its specific message.
        EXPECT_NE(result.console.find(std::string("ConfigFile: ")), std::string::npos) << result.console;
        EXPECT_NE(result.console.find(c.message), std::string::npos) << result.console;
        // The block closed before the fault stays readable, while the block holding the fault is
        // dropped, so A/x is never found.
        EXPECT_EQ(value("Before", "b"), "1");
        EXPECT_EQ(value("A", "x"), "<missing>");
    }
}

TEST_F(ConfigTest, UnreadableFiles)
{
    // The name contains blanks, so the message must show the path exactly as given.
    const std::string missing = directory / "no such file.conf";
    Load result = loadPath(missing.c_str());
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.console.find("Could not open " + missing + "."), std::string::npos) << result.console;

    // Opening a directory succeeds and only the read fails, which gives the "Could not read"
    // message and not "Could not open".
    result = loadPath(directory.path().c_str());  // opens, but reading a directory fails
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.console.find("Could not read " + directory.path() + "."), std::string::npos) << result.console;

    // A null path fails without printing anything.
    result = loadPath(nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.console, "");
}

TEST_F(ConfigTest, EveryLoadStartsAfresh)
{
    ASSERT_TRUE(load("<A x=\"1\">\n").ok);
    ASSERT_TRUE(load("<B y=\"2\">\n").ok);
    // The second load dropped block A: loads replace, they do not merge.
    EXPECT_EQ(value("A", "x"), "<missing>");
    EXPECT_EQ(value("B", "y"), "2");
    // Even a failed load with a null path clears what the previous load held.
    EXPECT_FALSE(loadPath(nullptr).ok);
    EXPECT_EQ(value("B", "y"), "<missing>");
}

TEST_F(ConfigTest, TypedGetters)
{
    // Net serves the plain getters; Realm7 serves the getters that build the block name from a
    // format.
    ASSERT_TRUE(load("<Net Host=\"10.0.0.1\" Port=\"6029\" Relay=\"yes\" Rate=\"0.25\" Empty=\"\">\n"
                     "<Realm7 Name=\"seven\" Cap=\"70\" Scale=\"1.5\">\n")
                    .ok);

    String text = "untouched";
    // GetString writes its output only when the setting exists; the sentinel "untouched" shows
    // that a miss leaves it as it was.
    EXPECT_TRUE(config.GetString("Net", "Host", &text));
    EXPECT_EQ(text, "10.0.0.1");
    text = "untouched";
    EXPECT_FALSE(config.GetString("Net", "Missing", &text));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(config.GetStringDefault("Net", "Host", "x"), "10.0.0.1");
    EXPECT_EQ(config.GetStringDefault("Net", "Missing", "x"), "x");
    // A missing setting with a null default gives an empty string.
    EXPECT_EQ(config.GetStringDefault("Nope", "Host", nullptr), "");

    bool flag = false;
    EXPECT_TRUE(config.GetBool("Net", "Relay", &flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(config.GetBool("Net", "Missing", &flag));
    EXPECT_TRUE(config.GetBoolDefault("Net", "Missing", true));
    EXPECT_FALSE(config.GetBoolDefault("Net", "Empty", true));  // present but empty: never the default

    int number = -1;
    EXPECT_TRUE(config.GetInt("Net", "Port", &number));
    EXPECT_EQ(number, 6029);
    number = -1;
    EXPECT_FALSE(config.GetInt("Net", "Missing", &number));
    EXPECT_EQ(number, -1);
    EXPECT_EQ(config.GetIntDefault("Net", "Missing", 77), 77);
    // Empty converts to 0, so the default 77 is not used; the float getter below gives 0.0 for the
    // same reason.
    EXPECT_EQ(config.GetIntDefault("Net", "Empty", 77), 0);

    float real = -1.0f;
    EXPECT_TRUE(config.GetFloat("Net", "Rate", &real));
    EXPECT_FLOAT_EQ(real, 0.25f);
    EXPECT_FALSE(config.GetFloat("Net", "Missing", &real));
    EXPECT_FLOAT_EQ(config.GetFloatDefault("Net", "Missing", 2.5f), 2.5f);
    EXPECT_FLOAT_EQ(config.GetFloatDefault("Net", "Empty", 2.5f), 0.0f);

    // The VA getters take the setting name and the default first, then a printf-style format and
    // its arguments for the block name: "Realm%d" with 7 gives "Realm7".
    EXPECT_EQ(config.GetStringVA("Name", "none", "Realm%d", 7), "seven");
    EXPECT_EQ(config.GetStringVA("Name", "none", "Realm%d", 8), "none");
    EXPECT_EQ(config.GetIntVA("Cap", -1, "Realm%s", "7"), 70);
    EXPECT_EQ(config.GetIntVA("Cap", -1, "Realm%d", 8), -1);
    EXPECT_FLOAT_EQ(config.GetFloatVA("Scale", 9.0f, "Realm%d", 7), 1.5f);
    EXPECT_FLOAT_EQ(config.GetFloatVA("Scale", 9.0f, "Realm%d", 8), 9.0f);

    // A null block or setting name finds no setting.
    EXPECT_EQ(config.GetSetting(nullptr, "Host"), nullptr);
    EXPECT_EQ(config.GetSetting("Net", nullptr), nullptr);
}

TEST_F(ConfigTest, StringIntoBufferIsCutAndTerminated)
{
    // The buffer form of GetString copies at most len characters and a terminating NUL, using def
    // when the setting is missing and an empty string when def is null; it returns true in each of
    // these cases.
    ASSERT_TRUE(load("<A Name=\"abcdef\">\n").ok);
    struct Case {
        const char* name;
        const char* def;
        size_t len;
        const char* expected;
    } cases[] = {
        {"Name", "zz", 10, "abcdef"}, {"Name", "zz", 6, "abcdef"}, {"Name", "zz", 3, "abc"}, {"Name", "zz", 0, ""},
        {"Missing", "zz", 10, "zz"},  {"Missing", "zz", 1, "z"},   {"Missing", nullptr, 5, ""},
    };
    for (const Case& c : cases) {
        char buffer[12];
        // The '#' fill marks bytes never written; with 12 bytes and len at most 10, buffer[len +
        // 1] always lies inside the buffer.
        memset(buffer, '#', sizeof(buffer));
        EXPECT_TRUE(config.GetString("A", buffer, c.name, c.def, c.len));
        EXPECT_STREQ(buffer, c.expected) << c.name << " " << c.len;
        // For "abcdef" with len 3, bytes 0 to 2 get "abc", byte 3 gets the NUL, and byte 4 must
        // still be '#'.
        EXPECT_EQ(buffer[c.len + 1], '#');  // nothing written past len + 1 bytes
    }
}

TEST_F(ConfigTest, FormattedBlockNameCountsAt149Characters)
{
    // A block name of 149 characters, the longest the formatted look-up keeps whole.
    const std::string block(149, 'b');
    ASSERT_TRUE(load("<" + block + " x=\"5\">\n").ok);
    EXPECT_EQ(config.GetIntVA("x", -1, "%s", block.c_str()), 5);
    // "%stail" formats to 153 characters; cut to the first 149, it is the block name again.
    EXPECT_EQ(config.GetIntVA("x", -1, "%stail", block.c_str()), 5);  // cut to 149 characters
    // 148 characters name another block, so the default comes back.
    EXPECT_EQ(config.GetIntVA("x", -1, "%s", block.substr(1).c_str()), -1);
}

TEST_F(ConfigTest, MainConfigIsTheProcessConfiguration)
{
    // The singleton pointer follows the object's life: null before construction, the object while
    // it lives, null again after delete.
    EXPECT_EQ(MainConfig::getSingletonPtr(), nullptr);
    MainConfig* main = ONEW MainConfig();
    EXPECT_EQ(MainConfig::getSingletonPtr(), main);
    EXPECT_TRUE(MainConfig::getSingleton().SetSource(writeFile("<Listen WorldServerPort=\"7000\">\n").c_str()));
    EXPECT_EQ(MainConfig::getSingleton().GetIntDefault("Listen", "WorldServerPort", 6029), 7000);
    delete main;
    EXPECT_EQ(MainConfig::getSingletonPtr(), nullptr);
}

// Random files of three kinds: any bytes, characters the syntax gives meaning to, and whole tokens of the
// syntax (which reach deeper into blocks, values and comments). Every load must end with true and no
// report, or false and exactly one error line, and must give the same answer twice.
TEST_F(ConfigTest, RandomBytesNeverBreakTheParser)
{
    // The characters the syntax gives meaning to, plus two letters; the doubled newline makes line
    // ends twice as likely, and sizeof - 1 leaves out the literal's terminating NUL.
    static const char characters[] = "<> =\"#/*\n\n\tab\r";
    static const char* const tokens[] = {"<A ", "<", ">", "x=", "=", "\"v\"", "\"", "#", "//", "/*", "*/",
                                         " ",   "\n", "\n", "y", "\t", "\r", "yes", "-12", "\0"};
    // A fixed seed makes every run try the same 3000 files.
    std::mt19937 random(20170719);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        // Up to 119 pieces per file; zero pieces gives an empty file.
        const size_t pieces = random() % 120;
        for (size_t i = 0; i < pieces; ++i) {
            switch (round % 3) {
            case 0:
                bytes += static_cast<char>(random());
                break;
            case 1:
                bytes += characters[random() % (sizeof(characters) - 1)];
                break;
            default: {
                const char* token = tokens[random() % (sizeof(tokens) / sizeof(tokens[0]))];
                // strlen of the "\0" token is 0, so that token is appended as one NUL byte
                // explicitly.
                bytes.append(token, *token != '\0' ? strlen(token) : 1);
            }
            }
        }
        const std::string path = writeFile(bytes, "random.conf");

        const Load first = loadPath(path.c_str());
        // A successful load prints no error line; a failed one prints exactly one.
        EXPECT_EQ(errorLines(first.console), first.ok ? 0 : 1) << testing::PrintToString(bytes);
        // Loading the same file again must give the same result and the same console text, so
        // nothing left by the first load changes the second.
        const Load second = loadPath(path.c_str());
        EXPECT_EQ(second.ok, first.ok);
        EXPECT_EQ(second.console, first.console);
        // Stopping after the first failing round keeps the output to one file's bytes.
        if (HasFailure())
            break;
    }
}
