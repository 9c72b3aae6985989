/*
 * Console logger. Each level function drops a message whose threshold exceeds log_level (3 by
 * default), then outLine writes the timestamp, coloured tag, white source, message and a colour
 * reset while holding the mutex. LargeErrorMessage boxes its lines and then pauses for one second.
 */
#include "Common/NGLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "Common/Memory/MemSTLAlloc.h"

// Time prints this stored value rather than reading the clock, so at 0 it shows the epoch in local
// time.
std::atomic<time_t> UNIXTIME(0);

namespace {

const char* const colorstrings[7] = {
    "", "\033[22;31m", "\033[22;32m", "\033[01;33m", "\033[0m", "\033[01;37m", "\033[1;34m",
};

// Indices into colorstrings; Color ignores any value of 7 or more.
enum : unsigned { kColorNone = 0, kColorRed = 1, kColorGreen = 2, kColorYellow = 3, kColorReset = 4, kColorWhite = 5,
       kColorBlue = 6 };

const char* const kBorder = "*********************************************************************";
// 2 + 65 + 2 = 69, the width of kBorder, so "* ", a padded line and " *" fill the box exactly.
const int kBoxTextWidth = 65;

}  // namespace

CLog::CLog() : log_level(3) {}

void CLog::Color(unsigned int color)
{
    if (color < 7)
        fputs(colorstrings[color], stdout);
}

void CLog::Time()
{
    time_t now = UNIXTIME.load();
    struct tm local;
    localtime_r(&now, &local);
    printf("%02u-%02u %02u:%02u:%02u ", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec);
}

void CLog::outLine(unsigned int color, const char* tag, const char* source, const char* format, va_list args)
{
    // The lock keeps a line's pieces and colour codes from interleaving with another thread's
    // output.
    Guard<Mutex> guard(mutex);
    Time();
    if (color != kColorNone)
        Color(color);
    fputs(tag, stdout);
    if (*source) {
        Color(kColorWhite);
        fputs(source, stdout);
        fputs(": ", stdout);
        // Restores the level's colour after the white source; Notice has none, so it resets
        // instead.
        Color(color == kColorNone ? static_cast<unsigned>(kColorReset) : color);
    }
    vprintf(format, args);
    putchar('\n');
    Color(kColorReset);
}

// With log_level 1, Notice (0) and Error (1) print, while Warning, Success and Debug return at
// once.
#define CLOG_LEVEL_FUNCTION(name, threshold, color, tag)              \
    void CLog::name(const char* source, const char* format, ...)      \
    {                                                                 \
        if (log_level < threshold)                                    \
            return;                                                   \
        va_list args;                                                 \
        va_start(args, format);                                       \
        outLine(color, tag, source, format, args);                    \
        va_end(args);                                                 \
    }

CLOG_LEVEL_FUNCTION(Notice, 0, kColorNone, "N ")
CLOG_LEVEL_FUNCTION(Error, 1, kColorRed, "ERR ")
CLOG_LEVEL_FUNCTION(Warning, 2, kColorYellow, "WARN ")
CLOG_LEVEL_FUNCTION(Success, 2, kColorGreen, "S ")
CLOG_LEVEL_FUNCTION(Debug, 3, kColorBlue, "D ")

#undef CLOG_LEVEL_FUNCTION

void CLog::Line()
{
    Guard<Mutex> guard(mutex);
    putchar('\n');
}

void CLog::LargeErrorMessage(int Colour, ...)
{
    Orvo::vector<const char*>::type lines;
    va_list args;
    va_start(args, Colour);
    // The arguments must end with a null pointer; lines are gathered before the mutex is taken.
    while (const char* line = va_arg(args, const char*))
        lines.push_back(line);
    va_end(args);

    Guard<Mutex> guard(mutex);
    Color(Colour == kColorRed ? kColorRed : kColorYellow);
    printf("%s\n", kBorder);
    printf("*                        MAJOR ERROR/WARNING                        *\n");
    printf("*                        ===================                        *\n");
    for (const char* line : lines) {
        int length = static_cast<int>(strlen(line));
        // A 60-character line gets 5 spaces; a line of 65 or more gets none and pushes the closing
        // star out.
        int fill = length < kBoxTextWidth ? kBoxTextWidth - length : 0;
        printf("* %s%*s *\n", line, fill, "");
    }
    printf("%s\n", kBorder);
    printf("Sleeping for 1 seconds.\n");
    fflush(stdout);
    // The mutex is still held, so other log calls wait out this second.
    sleep(1);
    Color(kColorReset);
}
