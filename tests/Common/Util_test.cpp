/*
 * Tests the time, thread, file, UTF-8, command-line, IPv4, string and compression helpers from
 * Common/Util. The time tests derive from ZoneTest, which saves TZ before each test and restores
 * it afterwards, so a test can switch zones freely with useZone. Clock-boundary functions are
 * compared against a slow reference that walks whole hours through localtime_r. The samples are
 * taken densely around the 2024 daylight-saving changes and at random instants. The other tests
 * are table-driven, with very large or random inputs that only have to run without faulting.
 */
#include "Common/Util.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <zlib.h>

#include <array>
#include <climits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs each test in a chosen time zone and puts the process zone back afterwards.
class ZoneTest : public testing::Test {
protected:
    // Records whether TZ was set at all, so that TearDown can unset it again instead of leaving
    // behind some value that was never there.
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        hadZone = tz != nullptr;
        if (hadZone)
            savedZone = tz;
    }
    void TearDown() override
    {
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        // After restoring TZ, tzset makes the library reread it. Without this, later tests could
        // still format times with the previous test's zone rules.
        tzset();
    }
    static void useZone(const char* zone)
    {
        // The overwrite flag 1 replaces any existing TZ. tzset is needed because localtime_r is
        // not required to reread TZ by itself.
        setenv("TZ", zone, 1);
        tzset();
    }

    bool hadZone = false;
    std::string savedZone;
};

// The local time given, as mktime reads it (isdst -1: the zone decides).
time_t localAt(int year, int month, int day, int hour, int minute = 0, int second = 0, int isDst = -1)
{
    // Zeroing leaves no garbage in the fields that mktime does not read but fills in, such as
    // tm_wday.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // With -1, mktime decides from the zone whether summer time applies. Passing 0 or a positive
    // value forces standard or summer time, which selects one of the two instants of a repeated
    // hour (see the New York case at 01:30 in TimestampsAreFormattedInLocalTime).
    t.tm_isdst = isDst;
    // mktime normalises out-of-range fields, so callers can pass day + 1 or day + 2 past the end
    // of a month.
    return mktime(&t);
}

struct tm localOf(time_t t)
{
    struct tm out;
    localtime_r(&t, &out);
    return out;
}

// Maps tm_wday's Sunday 0 to 7, which gives Monday 1 through Sunday 7, the numbering the tests
// pass to GetWeekdayHourClock.
int weekdayOf(time_t t)
{
    int day = localOf(t).tm_wday;
    return day == 0 ? 7 : day;
}

// ---------------------------------------------------------------------------------------------------
// A slow reference for zones whose offsets are whole hours: walk whole hours and recognise boundaries.
// A boundary of `hour` is an instant showing hour:00:00, or, where a change skips that hour, the
// first instant after the skip.
// ---------------------------------------------------------------------------------------------------

bool isBoundary(time_t t, int hour)
{
    // Only instants at zero minutes and zero seconds can be boundaries.
    struct tm at = localOf(t);
    if (at.tm_min != 0 || at.tm_sec != 0)
        return false;
    // An instant also counts as a boundary of hour when it shows the following hour and one hour
    // earlier showed the preceding hour, meaning a forward jump skipped hour. Example: New York on
    // 2024-03-10 goes from 01:59 straight to 03:00, so 03:00 is the boundary of hour 2.
    return at.tm_hour == hour ||
           (at.tm_hour == (hour + 1) % 24 && localOf(t - 3600).tm_hour == (hour + 23) % 24);
}

time_t referenceHourClock(time_t ut, int hour)
{
    // Starts at the last multiple of 3600 at or before ut and steps back one hour at a time. This
    // is valid only because whole-hour offsets put every local hh:00:00 on such a multiple.
    // Because the walk goes backwards, it finds the later occurrence first in a repeated hour.
    for (time_t t = ut - ut % 3600;; t -= 3600)
        if (isBoundary(t, hour))
            return t;
}

time_t referenceWeekdayHourClock(time_t ut, int wday, int hour)
{
    // Each miss restarts one second before the boundary just found. This excludes that boundary
    // and reaches the previous day's boundary.
    time_t t = referenceHourClock(ut, hour);
    while (weekdayOf(t) != wday)
        t = referenceHourClock(t - 1, hour);
    return t;
}

// The first boundary on a later day (or week), at least `skip` hours on.
time_t referenceNext(time_t base, int skip, int hour, int wday)
{
    // Starting skip hours past base (20 for daily, 160 for weekly) jumps past base itself and any
    // repeat of its hour an hour later. It still stays before the next day's boundary, which lies
    // 23 to 25 hours on (or the next week's, 167 to 169 hours on).
    for (time_t t = base + skip * 3600;; t += 3600)
        if (isBoundary(t, hour) && (wday == 0 || weekdayOf(t) == wday))
            return t;
}

}  // namespace

// ===================================================================================================
// Local clock boundaries
// ===================================================================================================

TEST_F(ZoneTest, ClockFamilyMatchesTheReferenceAroundDaylightSavingChanges)
{
    // Each zone pairs a tz name with the local dates around which samples are concentrated.
    struct Zone {
        const char* name;
        // Local dates of the 2024 changes (none for Shanghai): year, month, day.
        std::vector<std::array<int, 3>> changes;
    };
    // Shanghai has no changes, so its single date only adds another dense window of samples.
    const Zone zones[] = {
        {"America/New_York", {{2024, 3, 10}, {2024, 11, 3}}},
        {"Europe/Berlin", {{2024, 3, 31}, {2024, 10, 27}}},
        {"Australia/Sydney", {{2024, 4, 7}, {2024, 10, 6}}},
        {"Asia/Shanghai", {{2024, 3, 10}}},
        // Skips and repeats midnight itself.
        {"America/Havana", {{2024, 3, 10}, {2024, 11, 3}}},
    };
    // A fixed seed keeps the random instants identical in every run, so a failure reproduces.
    std::mt19937 random(20240310);
    for (const Zone& zone : zones) {
        useZone(zone.name);
        std::vector<time_t> samples;
        for (const auto& change : zone.changes) {
            // Local noon on the change day is the centre, and the window reaches three days to
            // either side.
            time_t middle = localAt(change[0], change[1], change[2], 12);
            // The 2231-second step does not divide an hour, so the roughly 233 samples per change
            // land on many different minutes and seconds.
            for (time_t t = middle - 3 * 86400; t < middle + 3 * 86400; t += 37 * 60 + 11)
                samples.push_back(t);
            // Exactly on the hours around the change.
            for (time_t t = middle - middle % 3600 - 14 * 3600; t < middle + 14 * 3600; t += 3600)
                samples.push_back(t);
        }
        // Random instants across decades exercise rules other than the 2024 ones.
        std::uniform_int_distribution<time_t> anyTime(631152000, 2114380800);  // 1990 to 2037
        for (int i = 0; i < 300; ++i)
            samples.push_back(anyTime(random));

        // Counts the hourly comparisons. The check after the loop fails if sampling produced
        // almost nothing, which would otherwise let the test pass vacuously.
        int compared = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            const time_t ut = samples[i];
            SCOPED_TRACE(testing::Message() << zone.name << " ut=" << ut);
            for (int hour = 0; hour < 24; ++hour) {
                // The reference gives the latest boundary of hour at or before ut.
                time_t expected = referenceHourClock(ut, hour);
                ASSERT_EQ(GetHourClock(ut, hour), expected) << "hour " << hour;
                // The next boundary is searched for from the current boundary, not from ut. An
                // instant lying exactly on a boundary therefore gets the following day's boundary.
                ASSERT_EQ(GetNextHourClock(ut, hour), referenceNext(expected, 20, hour, 0)) << "hour " << hour;
                ++compared;
            }
            // The fixed-argument variants must agree with the general reference: Zero is hour 0,
            // Six is hour 6, and Monday is weekday 1.
            ASSERT_EQ(GetZeroClock(ut), referenceHourClock(ut, 0));
            ASSERT_EQ(GetSixClock(ut), referenceHourClock(ut, 6));
            ASSERT_EQ(GetNextZeroClock(ut), referenceNext(referenceHourClock(ut, 0), 20, 0, 0));
            ASSERT_EQ(GetNextSixClock(ut), referenceNext(referenceHourClock(ut, 6), 20, 6, 0));
            ASSERT_EQ(GetMondayZeroClock(ut), referenceWeekdayHourClock(ut, 1, 0));
            ASSERT_EQ(GetMondaySixClock(ut), referenceWeekdayHourClock(ut, 1, 6));
            ASSERT_EQ(GetNextMondayZeroClock(ut), referenceNext(referenceWeekdayHourClock(ut, 1, 0), 160, 0, 1));
            ASSERT_EQ(GetNextMondaySixClock(ut), referenceNext(referenceWeekdayHourClock(ut, 1, 6), 160, 6, 1));
            // The weekday checks are costly because each calls the reference walk repeatedly, so
            // only every fourth sample runs them.
            if (i % 4 != 0)
                continue;
            for (int wday = 1; wday <= 7; ++wday)
                for (int hour : {0, 1, 2, 3, 6, 23}) {
                    time_t expected = referenceWeekdayHourClock(ut, wday, hour);
                    ASSERT_EQ(GetWeekdayHourClock(ut, wday, hour), expected) << wday << " " << hour;
                    ASSERT_EQ(GetNextWeekdayHourClock(ut, wday, hour), referenceNext(expected, 160, hour, wday))
                        << wday << " " << hour;
                }
        }
        // The threshold is checked per zone, because compared is reset for each zone.
        EXPECT_GT(compared, 1000);
    }
}

// Checks that midnight stays correct on days that are 23 or 25 hours long, where a fixed
// 86400-second step would land off midnight.
TEST_F(ZoneTest, DaysWithTwentyThreeOrTwentyFiveHoursKeepTheirMidnight)
{
    struct Day {
        const char* zone;
        int year, month, day;
    };
    const Day days[] = {
        {"America/New_York", 2024, 3, 10}, {"America/New_York", 2024, 11, 3}, {"Europe/Berlin", 2024, 3, 31},
        {"Europe/Berlin", 2024, 10, 27},   {"Australia/Sydney", 2024, 10, 6}, {"Australia/Sydney", 2024, 4, 7},
    };
    for (const Day& d : days) {
        useZone(d.zone);
        SCOPED_TRACE(testing::Message() << d.zone << " " << d.year << "-" << d.month << "-" << d.day);
        const time_t midnight = localAt(d.year, d.month, d.day, 0);
        const time_t nextMidnight = localAt(d.year, d.month, d.day + 1, 0);
        // Confirms that the installed zone rules really change the clock on this date; otherwise
        // the test would exercise nothing unusual.
        EXPECT_NE(nextMidnight - midnight, 86400);  // really a changing day
        EXPECT_EQ(GetZeroClock(localAt(d.year, d.month, d.day, 13)), midnight);
        // Steps of 1799 seconds, just under half an hour, cover the whole irregular day. Every
        // instant in it must map to the following midnight.
        for (time_t t = midnight; t < nextMidnight; t += 1799)
            ASSERT_EQ(GetNextZeroClock(t), nextMidnight) << t;
        // The last second of the day still maps to nextMidnight, while nextMidnight itself belongs
        // to the new day and maps to the midnight after it.
        EXPECT_EQ(GetNextZeroClock(nextMidnight - 1), nextMidnight);
        EXPECT_EQ(GetNextZeroClock(nextMidnight), localAt(d.year, d.month, d.day + 2, 0));
    }
}

TEST_F(ZoneTest, SixClockAndWeekdayEdges)
{
    for (const char* zone : {"Asia/Shanghai", "America/New_York"}) {
        useZone(zone);
        SCOPED_TRACE(zone);
        // 05:59:59 lies before that day's six o'clock, so the boundary is the previous day's.
        EXPECT_EQ(GetSixClock(localAt(2024, 5, 15, 5, 59, 59)), localAt(2024, 5, 14, 6));
        EXPECT_EQ(GetSixClock(localAt(2024, 5, 15, 6)), localAt(2024, 5, 15, 6));
        EXPECT_EQ(GetNextSixClock(localAt(2024, 5, 15, 6)), localAt(2024, 5, 16, 6));
        // 2024-03-11 is a Monday; in New York the week before it crosses the change to summer time.
        EXPECT_EQ(GetWeekdayHourClock(localAt(2024, 3, 11, 5), 1, 6), localAt(2024, 3, 4, 6));
        // An instant exactly on the boundary is its own boundary.
        EXPECT_EQ(GetWeekdayHourClock(localAt(2024, 3, 11, 6), 1, 6), localAt(2024, 3, 11, 6));
        // Sunday 23:59 still belongs to the week that began on Monday 2024-03-11.
        EXPECT_EQ(GetMondayZeroClock(localAt(2024, 3, 17, 23, 59)), localAt(2024, 3, 11, 0));
        EXPECT_EQ(GetNextMondayZeroClock(localAt(2024, 3, 5, 12)), localAt(2024, 3, 11, 0));
        // Weekday 7 is Sunday. From Monday 05:00, the latest Sunday midnight is the day before.
        EXPECT_EQ(GetWeekdayHourClock(localAt(2024, 3, 11, 5), 7, 0), localAt(2024, 3, 10, 0));
    }
}

// Zero means there is no answer. This covers an hour outside 0 to 23, a weekday outside 1 to 7,
// and any boundary that would fall at or before second 0.
TEST_F(ZoneTest, NoAnswerGivesZero)
{
    useZone("Asia/Shanghai");
    const time_t t = localAt(2024, 5, 15, 12);
    // In Shanghai, which is 8 hours ahead, local midnight before second 3600 is at -28800, so
    // GetZeroClock gives 0. Its next midnight is 86400 - 28800 = 57600.
    const time_t none[] = {
        GetHourClock(t, 24),         GetHourClock(t, -1),           GetWeekdayHourClock(t, 0, 5),
        GetWeekdayHourClock(t, 8, 5), GetWeekdayHourClock(t, 1, 24), GetNextHourClock(t, 24),
        GetNextWeekdayHourClock(t, 0, 5), GetZeroClock(0),          GetZeroClock(-86400 * 10),
        GetNextZeroClock(0),          GetNextZeroClock(-1),          GetNextMondaySixClock(-604800),
        GetZeroClock(3600),  // local midnight before it is before second 0
    };
    for (size_t i = 0; i < sizeof(none) / sizeof(none[0]); ++i)
        EXPECT_EQ(none[i], 0) << "case " << i;
    // The first boundary after second 0 when the one before lies before it.
    EXPECT_EQ(GetNextZeroClock(3600), 86400 - 8 * 3600);
    useZone("UTC");
    // In UTC the first midnight after second 100 is exactly one day in.
    EXPECT_EQ(GetNextZeroClock(100), 86400);
    EXPECT_EQ(GetNextMondayZeroClock(100), 4 * 86400);  // 1970-01-01 was a Thursday
}

TEST_F(ZoneTest, ZoneOffsetAndDaylightSavingFlag)
{
    useZone("Asia/Shanghai");
    // get_tm_gmtoff reports the current offset east of UTC in seconds.
    EXPECT_EQ(get_tm_gmtoff(), 8 * 3600);
    EXPECT_EQ(isdst(localAt(2024, 7, 1, 12)), 0);
    useZone("America/New_York");
    EXPECT_GT(isdst(localAt(2024, 7, 1, 12)), 0);
    EXPECT_EQ(isdst(localAt(2024, 1, 1, 12)), 0);
    // Whether New York is on summer time depends on today's date, so the expected offset is chosen
    // from isdst of the present moment.
    EXPECT_EQ(get_tm_gmtoff(), isdst(time(nullptr)) > 0 ? -4 * 3600 : -5 * 3600);
    useZone("Australia/Sydney");
    // Sydney's summer time falls in January.
    EXPECT_GT(isdst(localAt(2024, 1, 1, 12)), 0);
}

// ===================================================================================================
// Periods, dates and timestamps
// ===================================================================================================

TEST_F(ZoneTest, ConvTimePeriodCountsFromSecondZeroInLocalTime)
{
    // The zone is fixed because the periods are counted in local time from second 0.
    useZone("Asia/Shanghai");
    struct Case {
        uint32_t length;
        char type;
        time_t expected;
    };
    // Months and years follow the calendar from 1970-01: one month is January's 31 days, and two
    // months are 31 + 28 = 59. Table rows that overflow give -1.
    const Case cases[] = {
        {0, 'd', 0},          {2, 'd', 2 * 86400},   {1, 'm', 31 * 86400},        {2, 'm', 59 * 86400},
        {1, 'y', 365 * 86400}, {1, 'w', 7 * 86400},   {3, 'h', 3 * 3600},          {5, 'x', 5 * 60},
        {UINT32_MAX, 'w', -1}, {UINT32_MAX, 'y', -1}, {UINT32_MAX, 'z', -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convTimePeriod(c.length, c.type), c.expected) << c.length << c.type;
}

// The string form uses fixed unit lengths: m is 30 days (2592000 seconds) and y is 360 days
// (31104000 seconds). An unknown unit letter gives -1, and text that does not start with a digit
// gives 0.
TEST(UtilTest, TimePeriodFromString)
{
    struct Case {
        const char* text;
        int32_t expected;
    };
    const Case cases[] = {
        {"1d12h", 86400 + 12 * 3600}, {"2m", 2 * 2592000}, {"10", 0}, {"5x", -1}, {"1y", 31104000},
        {"3h2", 3 * 3600},  // a final number without unit adds nothing
        {"1h-5d", 3600},    // the text ends at the first non-digit after a unit
        {"1hh", 3600},      {"", 0}, {nullptr, 0}, {"d1", 0}, {" 1d", 0}, {"-1d", 0}, {"1d2x", -1},
        {"99999999999999999999h", 285209072},  // wraps in 32 bits, never reads past the text
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetTimePeriodFromString(c.text), c.expected) << (c.text ? c.text : "(null)");
    std::string years;
    for (int i = 0; i < 50; ++i)
        years += "1y";
    EXPECT_EQ(GetTimePeriodFromString(years.c_str()), static_cast<int32_t>(50u * 31104000u));  // wrapped sum
    // A million-digit number must only run without faulting; its value is not checked.
    std::string huge(1 << 20, '7');
    huge += "d";
    GetTimePeriodFromString(huge.c_str());
}

// Each date is compared against timegm of the same fields, so the result is UTC midnight.
// Out-of-range fields normalise the same way, for example 2024-13-01 as 2025-01-01 and 2024-02-30
// as 2024-03-01.
TEST(UtilTest, CalendarFromDateIsUtcMidnight)
{
    const char* dates[] = {"1980-01-01", "1970-01-01", "2000-02-29", "2024-12-31", "2100-03-01",
                           "2024-13-01", "2024-0-10",  "2024-02-30", "1969-12-31", "1600-01-01",
                           "2038-01-19", "2106-02-07", " 2024-5-6 trailing"};
    for (const char* date : dates) {
        struct tm t = {};
        // sscanf skips the leading blank and ignores the trailing text, so every listed date
        // parses to three numbers.
        ASSERT_EQ(sscanf(date, "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday), 3);
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        // Dates before 1970 give negative timegm values, which are compared after the same
        // conversion to uint32_t.
        EXPECT_EQ(getCalendarFromDate(date), static_cast<uint32_t>(timegm(&t))) << date;
    }
    // A fixed known value guards against the function and timegm agreeing on a wrong answer.
    EXPECT_EQ(getCalendarFromDate("1980-01-01"), 315532800u);
    // Any input without three dash-separated numbers, and null, gives 0.
    for (const char* bad : {"", "abc", "2024-01", "2024/01/01", "-", static_cast<const char*>(nullptr)})
        EXPECT_EQ(getCalendarFromDate(bad), 0u) << (bad ? bad : "(null)");
    // Numbers far out of range give some value, never a fault.
    getCalendarFromDate("99999999999999-99999999999-99999999999");
    getCalendarFromDate("-2147483648--2147483648--2147483648");
    getCalendarFromDate("2147483647-2147483647-2147483647");
}

TEST_F(ZoneTest, TimestampsAreFormattedInLocalTime)
{
    useZone("Asia/Shanghai");
    // Second 0 is 08:00 on 1970-01-01 in Shanghai.
    EXPECT_EQ(TimestampToStr(0), "1970-01-01 08:00:00");
    EXPECT_EQ(TimestampToStr(1700000000), "2023-11-15 06:13:20");
    EXPECT_EQ(ConvertTimeStampToString(1700000000u), "2023-11-15 06:13:20");
    EXPECT_EQ(ConvertTimeStampToString(UINT32_MAX), "2106-02-07 14:28:15");
    // A timestamp too large to convert yields an empty string.
    EXPECT_EQ(TimestampToStr(LLONG_MAX), "");
    useZone("America/New_York");
    // With isDst 0 this is the standard-time 01:30, the second pass through the repeated hour. The
    // formatted text shows 01:30:00 either way because it carries no offset.
    EXPECT_EQ(TimestampToStr(localAt(2024, 11, 3, 1, 30, 0, 0)), "2024-11-03 01:30:00");
}

// ===================================================================================================
// Threads and files
// ===================================================================================================

TEST(UtilTest, ThreadIdIsTheCallersHandle)
{
    // The id is the pthread_self handle widened to 64 bits.
    EXPECT_EQ(getCurrentThreadId(), static_cast<uint64_t>(pthread_self()));
    uint64_t other = 0;
    // Joining before the comparison ensures that the other thread's write to other has finished.
    std::thread([&] { other = getCurrentThreadId(); }).join();
    EXPECT_NE(other, getCurrentThreadId());
    SetThreadName("worker %d", 1);  // accepted and ignored
}

// GetFileLength must restore the stream position it found.
TEST(UtilTest, FileLengthKeepsThePosition)
{
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(GetFileLength(file), 0u);
    std::string data(12345, 'x');
    fwrite(data.data(), 1, data.size(), file);
    // Moves away from the end, so an unchanged ftell of 100 afterwards proves the position was put
    // back.
    fseek(file, 100, SEEK_SET);
    EXPECT_EQ(GetFileLength(file), 12345u);
    EXPECT_EQ(ftell(file), 100);
    fclose(file);
    // A null stream gives 0.
    EXPECT_EQ(GetFileLength(nullptr), 0u);
}

// ===================================================================================================
// UTF-8
// ===================================================================================================

TEST(UtilTest, Utf8Length)
{
    // Each byte that is not a continuation byte starts one character. A truncated sequence, or a
    // lead byte of any length, still counts as one. The length argument is read as its low 32 bits
    // taken as a signed number, so some very large lengths give 0.
    struct Case {
        const char* text;
        size_t length;
        int expected;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"h\xC3\xA9llo", 6, 5},
        {"\xE4\xB8\xAD\xE6\x96\x87", 6, 2},
        {"\xE4\xB8", 2, 1},                // a sequence cut by the end still counts
        {"a\xF0\x9F\x98\x80", 5, 2},
        {"\xFE\xFF\x80", 3, 3},            // one byte each
        {"\xFC\x80\x80\x80\x80\x80", 6, 1},
        {"abc", static_cast<size_t>(-1), 0},          // low 32 bits are -1
        {"abc", (static_cast<size_t>(1) << 32) + 2, 2},  // low 32 bits are 2
        {"abc", 0x80000000u, 0},                        // negative as a 32-bit number
        {nullptr, 5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_strlen(c.text, c.length), c.expected) << (c.text ? c.text : "(null)");
}

// A lead byte of two to four bytes must be followed by enough continuation bytes within length.
// Other bytes pass one at a time, and a null pointer fails.
TEST(UtilTest, Utf8Check)
{
    struct Case {
        const char* bytes;
        size_t length;
        bool expected;
    };
    const Case cases[] = {
        {"", 0, true},
        {"plain", 5, true},
        {"h\xC3\xA9llo", 6, true},
        {"\xF0\x9F\x98\x80", 4, true},
        {"\xC3", 1, false},                // cut at the end
        {"\xE4\xB8\xADx\xE4", 5, false},
        {"\xC3\x28", 2, false},            // second byte is no continuation
        {"\xE4\x80\xC0", 3, false},
        {"\x80", 1, true},                 // a stray continuation byte counts as one byte
        {"\xFE\xFF", 2, true},
        {"\xF8\x80\x80\x80\x80", 5, true},  // lead bytes themselves are not tested
        {"a\0b", 3, true},
        {nullptr, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_utf8_str(c.bytes, c.length), c.expected) << (c.bytes ? c.bytes : "(null)");
}

// ===================================================================================================
// Command lines
// ===================================================================================================

namespace {

// Wraps commandToArgv. It copies the arguments into strings, checks that argv is null-terminated
// after argc entries, and frees it through freeArgv even when it is null.
std::vector<std::string> split(const char* line, int* argcOut = nullptr)
{
    // Starts at -1 so that callers can see whether commandToArgv wrote argc.
    int argc = -1;
    char** argv = commandToArgv(line, &argc);
    std::vector<std::string> args;
    if (argv != nullptr) {
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        EXPECT_EQ(argv[argc], nullptr);
    }
    freeArgv(argv);
    if (argcOut != nullptr)
        *argcOut = argc;
    return args;
}

typedef std::vector<std::string> Args;

}  // namespace

// Whitespace separates words, and double quotes group them. Inside quotes, a doubled quote stands
// for one literal quote, and an unterminated quote runs to the end.
TEST(UtilTest, CommandLineSplitting)
{
    struct Case {
        const char* line;
        Args expected;
    };
    const Case cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"\"quoted start\" x", {"quoted start", "x"}},
        {"a  \t b\t", {"a", "b"}},
        {"say \"he said \"\"hi\"\"\"", {"say", "he said \"hi\""}},
        {"a\"b c", {"a\"b", "c"}},  // a quote inside a word is ordinary
        {"a \"\" b", {"a", "b"}},    // an empty quoted section gives no argument
        {"x \"unterminated tail", {"x", "unterminated tail"}},
        {"\"", {}},
        {"   \t ", {}},
        {"one", {"one"}},
        {"a \"\"\"\" b", {"a", "\"", "b"}},
    };
    for (const Case& c : cases) {
        int argc = -1;
        EXPECT_EQ(split(c.line, &argc), c.expected) << c.line;
        EXPECT_EQ(argc, static_cast<int>(c.expected.size()));
    }
    // Null and empty lines return null and still set argc to 0.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        int argc = -1;
        EXPECT_EQ(commandToArgv(none, &argc), nullptr);
        EXPECT_EQ(argc, 0);
    }
    freeArgv(nullptr);
}

// Of 150 arguments, only the first 100 are kept and the rest are dropped.
TEST(UtilTest, CommandLineKeepsTheFirstHundredArguments)
{
    std::string line;
    for (int i = 0; i < 150; ++i)
        line += "arg" + std::to_string(i) + " ";
    Args args = split(line.c_str());
    ASSERT_EQ(args.size(), 100u);
    EXPECT_EQ(args.front(), "arg0");
    EXPECT_EQ(args.back(), "arg99");
}

TEST(UtilTest, CommandLineSurvivesHostileInput)
{
    std::mt19937 random(7);
    // The quote appears twice in the alphabet, making it twice as likely. The 0xff byte and the
    // newline are not treated as separators in the splitting cases above.
    const char alphabet[] = {'a', ' ', '\t', '"', '"', '\xff', 'b', '\n'};
    for (int round = 0; round < 3000; ++round) {
        std::string line(random() % 400, 'a');
        for (char& c : line)
            c = alphabet[random() % sizeof(alphabet)];
        int argc = -1;
        Args args = split(line.c_str(), &argc);
        // Every random line must respect the 100-argument limit and must never yield an empty
        // argument.
        ASSERT_LE(argc, 100);
        for (const std::string& arg : args)
            ASSERT_FALSE(arg.empty());
    }
    std::string huge(1 << 20, '"');
    // A million quotes form doubled pairs, and the result is one argument.
    EXPECT_EQ(split(huge.c_str()).size(), 1u);  // pairs of quotes: one long argument of quotes
    std::string blanks(1 << 20, ' ');
    blanks[blanks.size() / 2] = 'x';
    // A single word inside a million blanks must come out alone.
    EXPECT_EQ(split(blanks.c_str()), Args{"x"});
}

// ===================================================================================================
// IPv4 addresses
// ===================================================================================================

TEST(UtilTest, MakeIPReadsFourNumbers)
{
    struct Case {
        const char* text;
        uint32_t expected;
    };
    const Case cases[] = {
        {"1.2.3.4", 0x04030201u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"10.0.0.1", 0x0100000Au},
        {" 10.0.0.1", 0x0100000Au},
        {"1.2.3.4.5", 0x04030201u},
        {"256.0.0.1", 0x01000100u},  // no range check: 256 spills into the second octet
        {"1.2.3", 0},
        {"", 0},
        {nullptr, 0},
        {"a.b.c.d", 0},
        {"1..2.3", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeIP(c.text), c.expected) << (c.text ? c.text : "(null)");
    std::string huge(1 << 20, '9');
    // Huge numeric fields only have to run without faulting.
    MakeIP((huge + "." + huge + ".1.1").c_str());
}

// The LAN ranges checked are 10/8, 127/8, 0/8, 172.16 to 172.31, and 192.168/16, applied to
// MakeIP's byte order.
TEST(UtilTest, LanAddresses)
{
    struct Case {
        const char* ip;
        bool lan;
    };
    const Case cases[] = {
        {"172.32.0.1", false}, {"172.31.0.1", true},  {"172.16.0.1", true},   {"172.15.255.255", false},
        {"10.20.30.40", true}, {"127.0.0.1", true},   {"0.1.2.3", true},      {"192.168.1.1", true},
        {"192.169.0.1", false}, {"168.192.0.1", false}, {"8.8.8.8", false},   {"11.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsLANIP(MakeIP(c.ip)), c.lan) << c.ip;
}

TEST(UtilTest, CidrMatch)
{
    struct Case {
        const char* ip;
        const char* network;
        uint32_t bits;
        bool inside;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.0.0", 16, true},       {"10.2.2.3", "10.1.0.0", 16, false},
        {"10.1.2.3", "10.1.0.0", 33, false},      {"1.2.3.4", "9.9.9.9", 0, true},
        {"1.2.3.4", "1.2.3.4", 32, true},         {"1.2.3.5", "1.2.3.4", 32, false},
        {"192.168.16.5", "192.168.16.0", 20, true}, {"192.168.31.255", "192.168.16.0", 20, true},
        {"192.168.32.5", "192.168.16.0", 20, false}, {"1.2.3.127", "1.2.3.0", 25, true},
        {"1.2.3.128", "1.2.3.0", 25, false},      {"128.0.0.0", "0.0.0.0", 1, false},
        {"127.255.0.0", "0.0.0.0", 1, true},      {"1.2.3.4", "1.2.3.5", 31, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseCIDRBan(MakeIP(c.ip), MakeIP(c.network), c.bits), c.inside)
            << c.ip << " in " << c.network << "/" << c.bits;
}

// ===================================================================================================
// Strings
// ===================================================================================================

TEST(UtilTest, TrimAndCase)
{
    String text(" \t hello world \t ");
    // Without a set, trimming removes spaces and tabs.
    str_ltrim(text);
    EXPECT_EQ(text, "hello world \t ");
    str_rtrim(text);
    EXPECT_EQ(text, "hello world");
    String blanks(" \t ");
    str_rtrim(blanks);
    EXPECT_EQ(blanks, "");
    String chars("xxyhixy");
    // A given set removes any of its characters, in any order, from that end.
    str_ltrim(chars, "xy");
    EXPECT_EQ(chars, "hixy");
    str_rtrim(chars, "xy");
    EXPECT_EQ(chars, "hi");
    // A null or empty set leaves the text unchanged.
    str_ltrim(chars, nullptr);
    str_rtrim(chars, "");
    EXPECT_EQ(chars, "hi");
    String mixed("MiXed 123 \xC3\xA9");
    // Only ASCII letters change case; the bytes of the accented letter stay as they are.
    str_toupper(mixed);
    EXPECT_EQ(mixed, "MIXED 123 \xC3\xA9");
    str_tolower(mixed);
    EXPECT_EQ(mixed, "mixed 123 \xC3\xA9");
}

TEST(UtilTest, Replace)
{
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
        uint32_t count;
    };
    // Matches are replaced left to right without overlap, and the count returned is the number of
    // replacements. A null or empty pattern replaces nothing, and a null replacement deletes the
    // match.
    const Case cases[] = {
        {"aaaa", "aa", "b", "bb", 2},         {"aaa", "aa", "b", "ba", 1},
        {"abc", "b", "bb", "abbc", 1},        // the inserted text is not searched again
        {"abcabc", "bc", nullptr, "aa", 2},   {"abc", "", "x", "abc", 0},
        {"abc", nullptr, "x", "abc", 0},      {"abc", "x", "y", "abc", 0},
        {"", "a", "b", "", 0},                {"a.b.c", ".", "::", "a::b::c", 2},
    };
    for (const Case& c : cases) {
        String text(c.text);
        EXPECT_EQ(str_replace(text, c.from, c.to), c.count) << c.text;
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(UtilTest, Split)
{
    typedef std::vector<std::string> Pieces;
    struct Case {
        const char* text;
        const char* delimiter;
        bool includeEmpty;
        Pieces expected;
    };
    // The delimiter is a set of single characters, and includeEmpty keeps the pieces between
    // adjacent delimiters. A null or empty delimiter returns the whole text as one piece.
    const Case cases[] = {
        {"a,,b,", ",", true, {"a", "", "b", ""}},
        {"a,,b,", ",", false, {"a", "b"}},
        {"", ",", true, {""}},
        {"", ",", false, {}},
        {",", ",", true, {"", ""}},
        {"a b;c", " ;", false, {"a", "b", "c"}},
        {"abc", "", true, {"abc"}},
        {"abc", nullptr, false, {"abc"}},
    };
    Orvo::vector<String>::type pieces;
    for (const Case& c : cases) {
        // Pre-filling the vector with stale entries proves that str_split clears it before adding
        // pieces.
        pieces.assign(3, String("stale"));
        uint32_t count = str_split(pieces, c.text, c.delimiter, c.includeEmpty);
        Pieces got(pieces.begin(), pieces.end());
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_EQ(count, c.expected.size());
    }
    pieces.assign(2, String("stale"));
    // Null text returns 0 and empties the vector.
    EXPECT_EQ(str_split(pieces, nullptr, ",", true), 0u);
    EXPECT_TRUE(pieces.empty());
    std::string many(100000, ',');
    // 100000 commas give 100001 empty pieces, or none once empties are dropped.
    EXPECT_EQ(str_split(pieces, many.c_str(), ",", true), 100001u);
    EXPECT_EQ(str_split(pieces, many.c_str(), ",", false), 0u);
}

// ===================================================================================================
// Compression
// ===================================================================================================

TEST(UtilTest, CompressBytesWritesAZlibStream)
{
    std::mt19937 random(1950);
    // The payloads range from a single byte through highly repetitive data and text to random
    // noise that barely compresses.
    std::vector<std::string> payloads = {"x", std::string(1024, 'a'), std::string(65536, '\0')};
    std::string text;
    while (text.size() < 1024)
        text += "player 1234 moved to (12, 34) ";
    payloads.push_back(text);
    std::string noise(65536, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    payloads.push_back(noise);

    for (const std::string& payload : payloads) {
        ByteVector* buf = ONEW ByteVector();
        ASSERT_TRUE(CompressBytes(*buf, payload.data(), payload.size()));
        ASSERT_GE(buf->size(), 2u);
        // The output must be a zlib stream, not raw deflate: a two-byte header whose 16-bit value
        // is a multiple of 31.
        EXPECT_EQ((*buf)[0], 0x78);                             // deflate, 32 KiB window
        EXPECT_EQ((((*buf)[0] << 8) | (*buf)[1]) % 31, 0);      // header check bits
        // The output must be no larger than zlib's bound for the input size, and it must
        // round-trip exactly through uncompress.
        EXPECT_LE(buf->size(), compressBound(payload.size()));
        std::string back(payload.size(), '\0');
        uLongf backLength = back.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&back[0]), &backLength, buf->data(), buf->size()), Z_OK);
        EXPECT_EQ(backLength, payload.size());
        EXPECT_TRUE(back == payload);
        delete buf;
    }
    // The buffer starts with five bytes, so the failing calls are shown to leave existing contents
    // untouched.
    ByteVector buf(5, 7);
    EXPECT_FALSE(CompressBytes(buf, "abc", 0));
    EXPECT_FALSE(CompressBytes(buf, nullptr, 10));
    EXPECT_EQ(buf.size(), 5u);
}
