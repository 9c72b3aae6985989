/*
 * Tests the console logger: the layout and colour codes of each level's line, the level filter,
 * the boxed large error message, and the singleton rule of one live instance at a time. A fixture
 * pins the time zone and the logger's clock so the timestamps are fixed, and it creates and
 * deletes the logger around each test. printed() returns what the given call prints, for
 * comparison.
 */
#include "Common/NGLog.h"

#include "Common/Assert.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/Captured.h"
#include "tests/support/Files.h"

namespace {

using test_support::printed;

const std::string ESC = "\033";

class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC-8", 1);  // eight hours east of UTC
        // tzset makes the changed TZ take effect before any time is formatted.
        tzset();
        // With the clock at 0 and the zone eight hours east, every line reads 08:00:00 unless a
        // test sets UNIXTIME itself.
        UNIXTIME = 0;
        // Each test gets a fresh singleton logger, and TearDown deletes it so the next test can
        // create one.
        log = ONEW CLog();
    }
    void TearDown() override { delete log; }

    CLog* log;
};

}  // namespace

TEST_F(LogTest, LineLayoutPerLevel)
{
    struct Case {
        // Every level function has the same printf-style signature, so one member pointer can call
        // any of them.
        void (CLog::*function)(const char*, const char*, ...);
        std::string expected;
    } cases[] = {
        {&CLog::Notice, "01-01 08:00:00 N " + ESC + "[01;37mLoop: " + ESC + "[0mvalue 7\n" + ESC + "[0m"},
        {&CLog::Error, "01-01 08:00:00 " + ESC + "[22;31mERR " + ESC + "[01;37mLoop: " + ESC + "[22;31mvalue 7\n" +
                           ESC + "[0m"},
        {&CLog::Warning, "01-01 08:00:00 " + ESC + "[01;33mWARN " + ESC + "[01;37mLoop: " + ESC + "[01;33mvalue 7\n" +
                             ESC + "[0m"},
        {&CLog::Success, "01-01 08:00:00 " + ESC + "[22;32mS " + ESC + "[01;37mLoop: " + ESC + "[22;32mvalue 7\n" +
                             ESC + "[0m"},
        {&CLog::Debug, "01-01 08:00:00 " + ESC + "[1;34mD " + ESC + "[01;37mLoop: " + ESC + "[1;34mvalue 7\n" + ESC +
                           "[0m"},
    };
    CLog* logger = log;  // GCC's null check misreads a member reached through a member pointer in a lambda
    for (const Case& c : cases)
        EXPECT_EQ(printed([&] { (logger->*c.function)("Loop", "value %d", 7); }), c.expected);
}

TEST_F(LogTest, EmptySourcePrintsNoTagAndTimeFollowsUnixtime)
{
    UNIXTIME = 86400 * 136 + 3600 * 6 + 3 * 60 + 9;  // 17 May 1970, 14:03:09 local
    // An empty source leaves out the "source: " part altogether.
    EXPECT_EQ(printed([&] { log->Notice("", "plain"); }), "05-17 14:03:09 N plain\n" + ESC + "[0m");
}

TEST_F(LogTest, LevelsFilter)
{
    CLog* logger = log;  // as above
    auto levelMask = [&](int level) {
        logger->log_level = level;
        std::string mask;
        for (auto function : {&CLog::Notice, &CLog::Error, &CLog::Warning, &CLog::Success, &CLog::Debug})
            mask += printed([&] { (logger->*function)("", "x"); }).empty() ? '-' : '+';
        return mask;
    };
    // Level 3 prints every level, 2 drops Debug, 1 keeps Notice and Error, 0 keeps only Notice,
    // and -1 prints nothing.
    EXPECT_EQ(levelMask(3), "+++++");
    EXPECT_EQ(levelMask(2), "++++-");
    EXPECT_EQ(levelMask(1), "++---");
    EXPECT_EQ(levelMask(0), "+----");
    EXPECT_EQ(levelMask(-1), "-----");
    // Line prints a bare newline.
    EXPECT_EQ(printed([&] { log->Line(); }), "\n");
}

TEST_F(LogTest, LargeErrorMessageBox)
{
    // The box is 69 stars wide, so "* " + 65 characters + " *" fills it exactly, and "short" is
    // padded with 60 spaces to the same width. The 70-character line is printed whole, past the
    // edge, and nullptr ends the argument list.
    std::string exact(65, 'e');
    std::string longer(70, 'l');
    std::string out = printed([&] { log->LargeErrorMessage(1, "short", exact.c_str(), longer.c_str(), nullptr); });
    std::string stars(69, '*');
    EXPECT_EQ(out, ESC + "[22;31m" + stars + "\n" +
                       "*                        MAJOR ERROR/WARNING                        *\n"
                       "*                        ===================                        *\n"
                       "* short" + std::string(60, ' ') + " *\n" +
                       "* " + exact + " *\n" +
                       "* " + longer + " *\n" +
                       stars + "\nSleeping for 1 seconds.\n" + ESC + "[0m");

    // With 2 as the first argument the box is yellow rather than red, and the sleep line stays the
    // same.
    std::string empty = printed([&] { log->LargeErrorMessage(2, nullptr); });
    EXPECT_EQ(empty.substr(0, ESC.size() + 6), ESC + "[01;33");
    EXPECT_NE(empty.find(stars + "\nSleeping for 1 seconds.\n"), std::string::npos);
}

TEST(SingletonDeathTest, SecondInstanceAndMissingInstanceAbort)
{
    // A second live instance fails the assertion in Singleton.h, and getSingleton with no instance
    // fails another.
    EXPECT_DEATH(
        {
            ONEW CLog();
            ONEW CLog();
        },
        "Common/Singleton.h:[0-9]+ ASSERTION FAILED:\n  mSingleton == 0");
    EXPECT_DEATH(CLog::getSingleton(), "ASSERTION FAILED:\n  mSingleton\n");
}

TEST_F(LogTest, ConsoleLineBeforeAFailedAssertionReachesAFile)
{
    // Standard output on a file is fully buffered: the line must be flushed before the abort.
    test_support::TempDir dir("orvo_assert_stdout");
    const std::string path = dir / "stdout";
    // If freopen fails, abort prints no ASSERTION FAILED message, so the death test fails instead
    // of passing.
    EXPECT_DEATH(
        {
            if (freopen(path.c_str(), "w", stdout) == nullptr)
                abort();
            log->Error("Test", "the reason comes first");
            ASSERT(false);
        },
        "ASSERTION FAILED");
    // The file is read in the parent after the child died, so the line is there only if it was
    // flushed before the abort.
    const std::string text = test_support::readFile(path);
    EXPECT_NE(text.find("the reason comes first"), std::string::npos) << text;
}

TEST(Singleton, InstanceCanBeRecreatedAfterDeletion)
{
    // No instance exists at this point, because every earlier test deleted its own.
    EXPECT_EQ(CLog::getSingletonPtr(), nullptr);
    CLog* first = ONEW CLog();
    EXPECT_EQ(&CLog::getSingleton(), first);
    delete first;
    EXPECT_EQ(CLog::getSingletonPtr(), nullptr);
    CLog* second = ONEW CLog();
    EXPECT_EQ(CLog::getSingletonPtr(), second);
    delete second;
}
