#include "Common/Profiler/profiler_clock.h"

#include <time.h>

void InitCounter()
{
    // CLOCK_MONOTONIC needs no set-up; one reading warms the vDSO page before the first measurement.
    prof_clock_now();
}

int64_t prof_clock_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void prof_start_timer(ProfilerMark* mark)
{
    *mark = prof_clock_now();
}

double prof_get_seconds(const ProfilerMark* mark)
{
    return static_cast<double>(prof_clock_now() - *mark) * 1e-9;
}
