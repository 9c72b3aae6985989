#pragma once
// Free helpers the servers share: local clock boundaries, period and date parsing, timestamp formatting,
// UTF-8 checks, a command-line splitter, IPv4 helpers, String trimming, splitting and replacing, and a
// zlib compressor for outgoing messages.
//
// Every function is reentrant and keeps no state; local times follow the process time zone as
// localtime_r and mktime see it. Bad input gets a neutral result (0, false, -1, null) and no log line.

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

// ---------------------------------------------------------------------------------------------------
// Local clock boundaries
//
// Each function returns the instant of a local wall-clock boundary: the latest one at or before ut, or
// (GetNext...) the one a day or a week after that. 0 means there is no answer: ut is 0 or negative, hour
// is not 0 to 23, wday is not 1 (Monday) to 7 (Sunday), or the boundary would be at or before second 0.
// When the base boundary of a GetNext... function lies at or before second 0, the boundary after it is
// returned instead (the first one after second 0).
//
// The results stay right across daylight-saving changes of one hour: a boundary on a day with 23 or 25
// hours is still that day's local hour:00. An hour skipped by a change has no hour:00; its boundary is
// the first instant after the skip. Offset changes of other sizes are followed by the offset difference.
// ---------------------------------------------------------------------------------------------------

time_t GetZeroClock(time_t ut);
time_t GetSixClock(time_t ut);
time_t GetHourClock(time_t ut, int hour);
time_t GetMondayZeroClock(time_t ut);
time_t GetMondaySixClock(time_t ut);
time_t GetWeekdayHourClock(time_t ut, int wday, int hour);

time_t GetNextZeroClock(time_t ut);
time_t GetNextSixClock(time_t ut);
time_t GetNextHourClock(time_t ut, int hour);
time_t GetNextMondayZeroClock(time_t ut);
time_t GetNextMondaySixClock(time_t ut);
time_t GetNextWeekdayHourClock(time_t ut, int wday, int hour);

// The local zone's offset from UTC now, in seconds (east positive).
int32_t get_tm_gmtoff();
// The daylight-saving flag of local time t as the C library gives it (positive, 0 or negative).
int isdst(time_t t);

// ---------------------------------------------------------------------------------------------------
// Periods, dates and timestamps
// ---------------------------------------------------------------------------------------------------

enum TimeVariables {
    TIME_SECOND = 1,
    TIME_MINUTE = TIME_SECOND * 60,
    TIME_HOUR = TIME_MINUTE * 60,
    TIME_DAY = TIME_HOUR * 24,
    TIME_MONTH = TIME_DAY * 30,
    TIME_YEAR = TIME_MONTH * 12,
};

// The length of dLength units counted from second 0 in local calendar time: dType 'y' years, 'm'
// months, 'w' weeks, 'd' days, 'h' hours, anything else minutes. 0 for a dLength of 0; -1 when the
// period does not fit the calendar.
time_t convTimePeriod(uint32_t dLength, char dType);
// The seconds of a text of number-and-unit pairs such as "3d12h" (h hours, d days, m 30-day months,
// y 360-day years; 32-bit arithmetic). 0 when the text does not start with a digit; a final number
// without unit adds nothing; -1 for any other unit.
int32_t GetTimePeriodFromString(const char* str);
// UTC midnight of the date "year-month-day" as seconds from the epoch, truncated to 32 bits; out-of-range
// months and days carry over as in the C library's UTC conversion. 0 when three numbers are not found.
uint32_t getCalendarFromDate(const char* date);
// Local time as "YYYY-MM-DD hh:mm:ss"; empty when the time cannot be converted.
String ConvertTimeStampToString(uint32_t timestamp);
String TimestampToStr(time_t ut);

// ---------------------------------------------------------------------------------------------------
// Threads and files
// ---------------------------------------------------------------------------------------------------

uint64_t getCurrentThreadId();
// Kept for the callers that name their threads; does nothing.
void SetThreadName(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The size of an open file in bytes, the file position left where it was; 0 for null or on error.
uint32_t GetFileLength(FILE* fp);
// The directory of the running executable (from /proc/<pid>/exe), ending in "/"; empty when the link
// cannot be read.
String executableDirectory();

// ---------------------------------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------------------------------

// Sequence length by lead byte: 1 for ASCII, continuation bytes, 0xFE and 0xFF; 2 to 6 otherwise.
extern const uint8_t mblen_table_utf8[256];

// Characters in the first lenght bytes (its low 32 bits, as a signed number: 0 or less gives 0), stepping
// by the lead byte's sequence length; a last sequence cut by the end still counts.
int utf8_strlen(const char* str, size_t lenght);
// Whether every sequence's continuation bytes have the form 10xxxxxx and the last sequence ends exactly
// at length; lead bytes themselves are not tested. False for null, true for length 0.
bool is_utf8_str(const char* bytes, size_t length);

// ---------------------------------------------------------------------------------------------------
// Command lines
// ---------------------------------------------------------------------------------------------------

const int kMaxCommandArgs = 100;

// Splits a command line at blanks (spaces and tabs) into a null-terminated array of at most
// kMaxCommandArgs new strings and sets *argc to their number. A double quote opening the line or
// following a blank starts a quoted section, where blanks are ordinary and "" is one double quote; a
// single double quote ends it. Runs of blanks give no empty arguments. Null for a null or empty line.
// Release the result with freeArgv.
char** commandToArgv(const char* cmdline, int* argc);
void freeArgv(char** argv);

// ---------------------------------------------------------------------------------------------------
// IPv4 addresses: the four octets in memory order, the first in the lowest byte
// ---------------------------------------------------------------------------------------------------

// "a.b.c.d" as a | b << 8 | c << 16 | d << 24, unchecked; 0 when four numbers are not found.
uint32_t MakeIP(const char* str);
// First octet 0, 10 or 127; 192.168; or 172 with a second octet of 16 to 31.
bool IsLANIP(uint32_t IP);
// Whether IP lies in the network Mask/MaskBits; false when MaskBits is above 32.
bool ParseCIDRBan(uint32_t IP, uint32_t Mask, uint32_t MaskBits);

// ---------------------------------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------------------------------

// Remove leading, or trailing, spaces and tabs; or the characters of target (null removes nothing).
void str_ltrim(String& str);
void str_rtrim(String& str);
void str_ltrim(String& str, const char* target);
void str_rtrim(String& str, const char* target);
void str_toupper(String& str);
void str_tolower(String& str);
// Replaces every occurrence of oldstr, left to right and without overlap, by newstr (null: empty); the
// inserted text is not searched again. Returns the number of replacements, 0 for a null or empty oldstr.
uint32_t str_replace(String& str, const char* oldstr, const char* newstr);
// Splits str at every character of delimiter into dest (cleared first). Empty pieces (at the start,
// between two delimiters, after a final one, or an empty str) are kept only with includeEmpty. Returns
// the number of pieces; 0 for a null str.
uint32_t str_split(Orvo::vector<String>::type& dest, const char* str, const char* delimiter, bool includeEmpty);

// ---------------------------------------------------------------------------------------------------
// Compression
// ---------------------------------------------------------------------------------------------------

// A growable byte array that can be created with ONEW.
class ByteVector : public Orvo::vector<uint8_t>::type, public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    using Orvo::vector<uint8_t>::type::vector;
};

// Replaces buf with the zlib stream (RFC 1950, default level) of len bytes. False for len 0 or null
// bytes; false on a zlib error, buf then holding compressBound(len) bytes.
bool CompressBytes(ByteVector& buf, const void* bytes, size_t len);
