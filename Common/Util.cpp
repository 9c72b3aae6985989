/*
 * Implements the shared helpers declared in Util.h as independent functions that keep no state of
 * their own. The clock functions read local time through localtime_r; alignToLocalHour corrects
 * each candidate boundary for daylight-saving shifts, and nextBoundary builds every GetNext...
 * function from its base function passed in as a lambda. The parsers turn period texts, dates and
 * dotted addresses into numbers with plain arithmetic. commandToArgv hands out OALLOC'd memory
 * that only freeArgv releases. CompressBytes writes a zlib stream straight into the caller's
 * buffer.
 */
#include "Common/Util.h"

#include <ctype.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

// ===================================================================================================
// Local clock boundaries
//
// A boundary is first computed as fixed seconds: the local hours, minutes and seconds elapsed since it
// are subtracted from ut (whole days too for the weekday functions), or one day or one week is added to
// the previous boundary. Across a daylight-saving change that candidate is off by the change, so its
// local hour is looked at: one hour past the target, the boundary is an hour earlier; one hour before
// it, an hour later. When the earlier instant does not show the target hour either, the target hour was
// skipped by the change and the candidate itself, the first instant after the skip, is the boundary.
// ===================================================================================================

namespace {

const time_t kSecondsPerHour = 3600;
const time_t kSecondsPerDay = 86400;
const time_t kSecondsPerWeek = 604800;

bool localTime(time_t t, struct tm& out)
{
    // Converts into the caller's struct, so no shared static result is used; false when the C
    // library cannot convert t.
    return localtime_r(&t, &out) != nullptr;
}

long offsetAt(time_t t)
{
    struct tm local;
    // A time that cannot be converted counts as offset 0, which alignToLocalHour then uses in its
    // offset difference.
    return localTime(t, local) ? local.tm_gmtoff : 0;
}

// Moves a candidate computed as fixed seconds from `reference` (a time whose wall clock it was derived
// from) onto local hour `target`. Returns 0 when the candidate cannot be converted.
time_t alignToLocalHour(time_t candidate, int target, time_t reference)
{
    struct tm local;
    if (!localTime(candidate, local))
        return 0;
    if (local.tm_hour == target)
        return candidate;
    // Fall-back example: target 6, ut at local 10:00, clocks back from 8:00 to 7:00. Subtracting 4
    // fixed hours lands on the first 7:00, one real hour after 6:00, so the instant an hour
    // earlier is returned. Skip example in nextBoundary: yesterday's 2:00 plus a day shows 3:00
    // after a 2:00 to 3:00 jump, the hour before shows 1:00, so 3:00 is kept.
    if (local.tm_hour == (target + 1) % 24) {
        struct tm before;
        if (!localTime(candidate - kSecondsPerHour, before))
            return 0;
        return before.tm_hour == target ? candidate - kSecondsPerHour : candidate;
    }
    // Spring-forward example: target 6, clocks jump from 7:00 to 8:00, ut at 10:00. Four fixed
    // hours back is local 5:00, so one hour is added to reach 6:00.
    if (local.tm_hour == (target + 23) % 24)
        return candidate + kSecondsPerHour;
    // A change of another size: move by the change itself.
    return candidate + (offsetAt(reference) - offsetAt(candidate));
}

time_t positiveOrZero(time_t t)
{
    // Maps boundaries at or before second 0 onto 0, the no-answer value.
    return t > 0 ? t : 0;
}

bool validHour(int hour)
{
    return hour >= 0 && hour <= 23;
}

// The boundary one period after base(ut); when base(ut) has no answer, base(period) (the first boundary
// after second 0, or 0 again for bad arguments).
template <typename Base>
time_t nextBoundary(time_t ut, time_t period, int hour, Base base)
{
    if (ut <= 0)
        return 0;
    time_t previous = base(ut);
    if (previous == 0)
        return base(period);
    // previous is an exact local hour:00, so it serves as the reference; adding one fixed period
    // can be off by a daylight-saving change, which the alignment repairs.
    return positiveOrZero(alignToLocalHour(previous + period, hour, previous));
}

}  // namespace

time_t GetHourClock(time_t ut, int hour)
{
    struct tm local;
    if (ut <= 0 || !validHour(hour) || !localTime(ut, local))
        return 0;
    // Hours since the target, wrapping into the previous day. Example: local 03:15:20 with hour 6
    // gives (3 - 6 + 24) % 24 = 21 hours, plus 920 seconds, which lands on yesterday's 06:00.
    time_t elapsed = ((local.tm_hour - hour + 24) % 24) * kSecondsPerHour + local.tm_min * 60 + local.tm_sec;
    return positiveOrZero(alignToLocalHour(ut - elapsed, hour, ut));
}

time_t GetZeroClock(time_t ut)
{
    return GetHourClock(ut, 0);
}

time_t GetSixClock(time_t ut)
{
    return GetHourClock(ut, 6);
}

time_t GetWeekdayHourClock(time_t ut, int wday, int hour)
{
    if (wday < 1 || wday > 7)
        return 0;
    time_t sameHour = GetHourClock(ut, hour);
    struct tm local;
    if (sameHour == 0 || !localTime(sameHour, local))
        return 0;
    // tm_wday counts Sunday as 0; remapping it to 7 gives the Monday 1 to Sunday 7 scale of wday.
    int weekday = local.tm_wday == 0 ? 7 : local.tm_wday;
    // Days back to the latest wday. Example: Tuesday (2) with wday 5 gives -3, then 4, the
    // previous Friday.
    int daysBack = weekday - wday;
    if (daysBack < 0)
        daysBack += 7;
    if (daysBack == 0)
        return sameHour;
    // Moving back whole fixed days can cross a daylight-saving change, so the result is aligned
    // again against sameHour, which is known to show the target hour.
    return positiveOrZero(alignToLocalHour(sameHour - daysBack * kSecondsPerDay, hour, sameHour));
}

time_t GetMondayZeroClock(time_t ut)
{
    return GetWeekdayHourClock(ut, 1, 0);
}

time_t GetMondaySixClock(time_t ut)
{
    return GetWeekdayHourClock(ut, 1, 6);
}

time_t GetNextHourClock(time_t ut, int hour)
{
    // The lambda binds hour so nextBoundary can call the base function with a time alone.
    return nextBoundary(ut, kSecondsPerDay, hour, [hour](time_t t) { return GetHourClock(t, hour); });
}

time_t GetNextZeroClock(time_t ut)
{
    return GetNextHourClock(ut, 0);
}

time_t GetNextSixClock(time_t ut)
{
    return GetNextHourClock(ut, 6);
}

time_t GetNextWeekdayHourClock(time_t ut, int wday, int hour)
{
    return nextBoundary(ut, kSecondsPerWeek, hour,
                        [wday, hour](time_t t) { return GetWeekdayHourClock(t, wday, hour); });
}

time_t GetNextMondayZeroClock(time_t ut)
{
    return GetNextWeekdayHourClock(ut, 1, 0);
}

time_t GetNextMondaySixClock(time_t ut)
{
    return GetNextWeekdayHourClock(ut, 1, 6);
}

int32_t get_tm_gmtoff()
{
    // Offset of the current instant; 0 when it cannot be converted.
    return static_cast<int32_t>(offsetAt(time(nullptr)));
}

int isdst(time_t t)
{
    struct tm local;
    return localTime(t, local) ? local.tm_isdst : -1;
}

// ===================================================================================================
// Threads and files
// ===================================================================================================

uint64_t getCurrentThreadId()
{
    return static_cast<uint64_t>(pthread_self());
}

void SetThreadName(const char* format, ...)
{
    (void)format;
}

uint32_t GetFileLength(FILE* fp)
{
    if (fp == nullptr)
        return 0;
    // The position is saved first so that the seek to the end can be undone; a failed ftell or
    // fseek returns 0.
    long position = ftell(fp);
    if (position < 0 || fseek(fp, 0, SEEK_END) != 0)
        return 0;
    long length = ftell(fp);
    fseek(fp, position, SEEK_SET);
    return length < 0 ? 0 : static_cast<uint32_t>(length);
}

String executableDirectory()
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
    char path[PATH_MAX] = {0};
    // readlink does not write a terminator; the zeroed buffer and the byte held back from it keep
    // the text terminated.
    ssize_t length = readlink(link, path, sizeof(path) - 1);
    // A result that fills the whole space may be cut short, so it is rejected.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(path) - 1)
        return String();
    char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return String();
    // Cuts after the last slash, keeping it: "/opt/srv/bin/game" becomes "/opt/srv/bin/".
    slash[1] = '\0';
    return String(path);
}

// ===================================================================================================
// Periods, dates and timestamps
// ===================================================================================================

time_t convTimePeriod(uint32_t dLength, char dType)
{
    if (dLength == 0)
        return 0;
    time_t zero = 0;
    struct tm calendar;
    // Second 0 is broken into local calendar fields; units are added to one field, and mktime
    // normalizes the overflow. Month and year lengths thus come from the calendar, counted from
    // second 0's local date.
    if (!localTime(zero, calendar))
        return -1;
    int* field;
    long long factor = 1;
    switch (dType) {
    case 'y': field = &calendar.tm_year; break;
    case 'm': field = &calendar.tm_mon; break;
    case 'w': field = &calendar.tm_mday; factor = 7; break;
    case 'd': field = &calendar.tm_mday; break;
    case 'h': field = &calendar.tm_hour; break;
    default: field = &calendar.tm_min; break;
    }
    // Example: 2 with 'w' adds 14 to tm_mday; without an offset change between the two dates,
    // mktime returns 1209600. The sum is formed in 64 bits so that the INT_MAX test below can see
    // values the int field could not hold.
    long long value = *field + factor * dLength;
    if (value > INT_MAX)
        return -1;
    *field = static_cast<int>(value);
    return mktime(&calendar);
}

int32_t GetTimePeriodFromString(const char* str)
{
    if (str == nullptr || !isdigit(static_cast<unsigned char>(*str)))
        return 0;
    // Unsigned so that overlong numbers wrap like the 32-bit sums they feed.
    uint32_t total = 0;
    const char* p = str;
    for (;;) {
        uint32_t number = 0;
        // Digits accumulate modulo 2^32, like the sums they feed.
        while (isdigit(static_cast<unsigned char>(*p)))
            number = number * 10 + static_cast<uint32_t>(*p++ - '0');
        uint32_t unit;
        switch (*p) {
        // Reached when digits run to the end of the text, so a final number without a unit adds
        // nothing: "1h2" gives 3600.
        case '\0': return static_cast<int32_t>(total);
        case 'h': unit = TIME_HOUR; break;
        case 'd': unit = TIME_DAY; break;
        case 'm': unit = TIME_MONTH; break;
        case 'y': unit = TIME_YEAR; break;
        default: return -1;
        }
        total += number * unit;
        ++p;
        // After a unit, anything but a digit ends the parse and its rest is ignored. Example:
        // "3d12h" gives 259200 + 43200 = 302400.
        if (!isdigit(static_cast<unsigned char>(*p)))
            return static_cast<int32_t>(total);
    }
}

uint32_t getCalendarFromDate(const char* date)
{
    int year, month, day;
    if (date == nullptr || sscanf(date, "%d-%d-%d", &year, &month, &day) != 3)
        return 0;
    // Months outside 1..12 carry into the year; then days from the civil date (proleptic Gregorian).
    long long y = year + (month - 1LL) / 12;
    long long m = (month - 1LL) % 12;
    if (m < 0) {
        m += 12;
        --y;
    }
    m += 1;
    // Years are counted from March, so that the leap day ends a year; January and February belong
    // to the year before.
    y -= m <= 2;
    // Floor division, so that negative years fall into the right 400-year era.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yearOfEra = y - era * 400;
    // Day of the year counted from March 1: for March (m = 3), (153 * 0 + 2) / 5 is 0.
    const long long dayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Example "1970-01-01": y = 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080; 4 *
    // 146097 + 135080 - 719468 = 0.
    const long long days = era * 146097 + dayOfEra - 719468;
    return static_cast<uint32_t>(static_cast<unsigned long long>(days * kSecondsPerDay));
}

String TimestampToStr(time_t ut)
{
    struct tm local;
    if (!localTime(ut, local))
        return String();
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return String(text);
}

String ConvertTimeStampToString(uint32_t timestamp)
{
    return TimestampToStr(static_cast<time_t>(timestamp));
}

// ===================================================================================================
// UTF-8
// ===================================================================================================

#define UTF8_ROW(n) n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n
const uint8_t mblen_table_utf8[256] = {
    UTF8_ROW(1), UTF8_ROW(1), UTF8_ROW(1), UTF8_ROW(1),  // 0x00-0x3F
    UTF8_ROW(1), UTF8_ROW(1), UTF8_ROW(1), UTF8_ROW(1),  // 0x40-0x7F
    UTF8_ROW(1), UTF8_ROW(1), UTF8_ROW(1), UTF8_ROW(1),  // 0x80-0xBF: continuation bytes
    UTF8_ROW(2), UTF8_ROW(2),                            // 0xC0-0xDF
    UTF8_ROW(3),                                         // 0xE0-0xEF
    4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 1, 1,      // 0xF0-0xFF
};
#undef UTF8_ROW

int utf8_strlen(const char* str, size_t lenght)
{
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(lenght));
    if (str == nullptr || length <= 0)
        return 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(str);
    int count = 0;
    // Each step is the lead byte's sequence length, and i is 64-bit, so a step past length ends
    // the loop without reading beyond it. Example: a two-byte sequence followed by one ASCII byte,
    // length 3, counts 2.
    for (int64_t i = 0; i < length; i += mblen_table_utf8[bytes[i]])
        ++count;
    return count;
}

bool is_utf8_str(const char* bytes, size_t length)
{
    if (bytes == nullptr)
        return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
    size_t i = 0;
    while (i < length) {
        size_t sequence = mblen_table_utf8[p[i]];
        // i < length here, so length - i cannot wrap; a sequence running past the end fails.
        if (sequence > length - i)
            return false;
        for (size_t k = 1; k < sequence; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += sequence;
    }
    return true;
}

// ===================================================================================================
// Command lines
// ===================================================================================================

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Moves the collected characters into the next argument while there is room; emptied either way.
void takeArgument(char* work, size_t& workLength, char** argv, int& argc)
{
    // Arguments past kMaxCommandArgs are dropped, but the collected characters are still
    // discarded, so the next argument starts empty.
    if (workLength > 0 && argc < kMaxCommandArgs) {
        char* argument = static_cast<char*>(OALLOC(workLength + 1));
        memcpy(argument, work, workLength);
        argument[workLength] = '\0';
        argv[argc++] = argument;
    }
    workLength = 0;
}

}  // namespace

char** commandToArgv(const char* cmdline, int* argc)
{
    int count = 0;
    if (argc != nullptr)
        *argc = 0;
    if (cmdline == nullptr || *cmdline == '\0')
        return nullptr;

    // No argument is longer than the line, so the work buffer never fills.
    char* work = static_cast<char*>(OALLOC(strlen(cmdline) + 1));
    // One slot beyond kMaxCommandArgs holds the null terminator that freeArgv walks.
    char** argv = static_cast<char**>(OALLOC((kMaxCommandArgs + 1) * sizeof(char*)));
    size_t workLength = 0;
    const char* p = cmdline;
    bool quoted = *p == '"';
    if (quoted)
        ++p;
    for (; *p != '\0'; ++p) {
        if (quoted) {
            if (*p == '"') {
                // Inside a quoted section a doubled quote yields one literal quote; *++p steps
                // over its second half.
                if (p[1] == '"')
                    work[workLength++] = *++p;
                else
                    quoted = false;
                continue;
            }
        } else if (isBlank(*p)) {
            takeArgument(work, workLength, argv, count);
            // A quote directly after a blank opens a section; ++p here and the loop's own step
            // together skip it. A quote in mid-word is literal. Example: a "b c" d gives a, b c
            // and d.
            if (p[1] == '"') {
                quoted = true;
                ++p;
            }
            continue;
        }
        work[workLength++] = *p;
    }
    // Flushes the last argument. A line of blanks alone returns an empty, null-terminated array,
    // not null.
    takeArgument(work, workLength, argv, count);
    argv[count] = nullptr;
    // Only the work buffer is freed; the array and its strings belong to the caller.
    OFREE(work);
    if (argc != nullptr)
        *argc = count;
    return argv;
}

void freeArgv(char** argv)
{
    if (argv == nullptr)
        return;
    // Stops at the null entry written by commandToArgv.
    for (char** argument = argv; *argument != nullptr; ++argument)
        OFREE(*argument);
    OFREE(argv);
}

// ===================================================================================================
// IPv4 addresses
// ===================================================================================================

namespace {

uint32_t octet(uint32_t ip, unsigned index)
{
    // Index 0 is the lowest byte, which is the first octet in this layout.
    return (ip >> (8 * index)) & 0xFF;
}

}  // namespace

uint32_t MakeIP(const char* str)
{
    unsigned int a, b, c, d;
    if (str == nullptr || sscanf(str, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return 0;
    return a | b << 8 | c << 16 | d << 24;
}

bool IsLANIP(uint32_t IP)
{
    const uint32_t first = octet(IP, 0), second = octet(IP, 1);
    return first == 0 || first == 10 || first == 127 || (first == 192 && second == 168) ||
           (first == 172 && second >= 16 && second <= 31);
}

bool ParseCIDRBan(uint32_t IP, uint32_t Mask, uint32_t MaskBits)
{
    if (MaskBits > 32)
        return false;
    // Octets are compared one at a time because the first octet sits in the lowest byte. Example:
    // MaskBits 20 compares two whole octets, then the top 4 bits of the third (top = 0xF0).
    // MaskBits 0 matches every address.
    const unsigned wholeOctets = MaskBits / 8;
    for (unsigned i = 0; i < wholeOctets; ++i)
        if (octet(IP, i) != octet(Mask, i))
            return false;
    const unsigned restBits = MaskBits % 8;
    if (restBits == 0)
        return true;
    const uint32_t top = (0xFFu << (8 - restBits)) & 0xFF;
    return (octet(IP, wholeOctets) & top) == (octet(Mask, wholeOctets) & top);
}

// ===================================================================================================
// Strings
// ===================================================================================================

namespace {

const char* const kBlanks = " \t";

}  // namespace

void str_ltrim(String& str, const char* target)
{
    if (target == nullptr)
        return;
    // When every character is a target character, find_first_not_of returns npos and the whole
    // string is erased.
    str.erase(0, str.find_first_not_of(target));
}

void str_rtrim(String& str, const char* target)
{
    if (target == nullptr)
        return;
    String::size_type last = str.find_last_not_of(target);
    // npos means no character is kept, so erase(0) empties the string.
    str.erase(last == String::npos ? 0 : last + 1);
}

void str_ltrim(String& str)
{
    str_ltrim(str, kBlanks);
}

void str_rtrim(String& str)
{
    str_rtrim(str, kBlanks);
}

void str_toupper(String& str)
{
    for (char& c : str)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

void str_tolower(String& str)
{
    for (char& c : str)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

uint32_t str_replace(String& str, const char* oldstr, const char* newstr)
{
    if (oldstr == nullptr || *oldstr == '\0')
        return 0;
    const size_t oldLength = strlen(oldstr);
    const char* replacement = newstr != nullptr ? newstr : "";
    const size_t newLength = strlen(replacement);
    uint32_t replaced = 0;
    for (String::size_type at = str.find(oldstr); at != String::npos;
         at = str.find(oldstr, at + newLength)) {
        str.replace(at, oldLength, replacement, newLength);
        ++replaced;
    }
    return replaced;
}

uint32_t str_split(Orvo::vector<String>::type& dest, const char* str, const char* delimiter, bool includeEmpty)
{
    dest.clear();
    if (str == nullptr)
        return 0;
    const char* start = str;
    for (const char* p = str;; ++p) {
        const bool end = *p == '\0';
        // The terminator ends the last piece through the same branch. Example: "a,,b" split at ","
        // gives a and b, or a, "" and b with includeEmpty. A null delimiter keeps str whole.
        if (end || (delimiter != nullptr && strchr(delimiter, *p) != nullptr)) {
            if (p > start || includeEmpty)
                dest.push_back(String(start, static_cast<size_t>(p - start)));
            if (end)
                break;
            start = p + 1;
        }
    }
    return static_cast<uint32_t>(dest.size());
}

// ===================================================================================================
// Compression
// ===================================================================================================

bool CompressBytes(ByteVector& buf, const void* bytes, size_t len)
{
    if (len == 0 || bytes == nullptr)
        return false;
    // compressBound is the largest possible output, so one compress2 call suffices;
    // compressedLength then receives the real size, which the buffer is shrunk to.
    uLongf compressedLength = compressBound(len);
    buf.resize(compressedLength);
    if (compress2(buf.data(), &compressedLength, static_cast<const Bytef*>(bytes), len, Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    buf.resize(compressedLength);
    return true;
}
