#include "Common/Util.h"

#include <ctype.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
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
    return localtime_r(&t, &out) != nullptr;
}

long offsetAt(time_t t)
{
    struct tm local;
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
    if (local.tm_hour == (target + 1) % 24) {
        struct tm before;
        if (!localTime(candidate - kSecondsPerHour, before))
            return 0;
        return before.tm_hour == target ? candidate - kSecondsPerHour : candidate;
    }
    if (local.tm_hour == (target + 23) % 24)
        return candidate + kSecondsPerHour;
    // A change of another size: move by the change itself.
    return candidate + (offsetAt(reference) - offsetAt(candidate));
}

time_t positiveOrZero(time_t t)
{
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
    return positiveOrZero(alignToLocalHour(previous + period, hour, previous));
}

}  // namespace

time_t GetHourClock(time_t ut, int hour)
{
    struct tm local;
    if (ut <= 0 || !validHour(hour) || !localTime(ut, local))
        return 0;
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
    int weekday = local.tm_wday == 0 ? 7 : local.tm_wday;
    int daysBack = weekday - wday;
    if (daysBack < 0)
        daysBack += 7;
    if (daysBack == 0)
        return sameHour;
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
