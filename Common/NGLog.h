#pragma once
// The console log: one coloured, time-stamped line per call on standard output, filtered by a verbosity,
// written whole under one lock so that lines of different threads never mix. There is no log file.
//
// `UNIXTIME` is the process-wide current second, zero at start, written by one thread of each program
// (the log store's writer in scribehall) and read by everybody else; the log only reads it.

#include <stdarg.h>

#include <atomic>
#include <time.h>

#include "Common/Singleton.h"
#include "Common/Threading/Mutex.h"

extern std::atomic<time_t> UNIXTIME;

class CLog : public Singleton<CLog> {
public:
    CLog();

    // Thresholds: Notice 0, Error 1, Warning and Success 2, Debug 3. A negative level silences them.
    void Notice(const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Error(const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Warning(const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Success(const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Debug(const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // A bare newline, printed whatever the level.
    void Line();
    // A boxed banner of the given C strings (null-terminated list), then a one-second pause under the lock.
    void LargeErrorMessage(int Colour, ...);

    // Writes entry `color` (0 to 6) of the colour table.
    void Color(unsigned int color);
    // Writes the local month, day and time of UNIXTIME: "%02u-%02u %02u:%02u:%02u ".
    void Time();

    Mutex mutex;
    int log_level;

private:
    void outLine(unsigned int color, const char* tag, const char* source, const char* format, va_list args);
};

#define sLog CLog::getSingleton()
