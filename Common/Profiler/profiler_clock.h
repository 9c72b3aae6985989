#pragma once
// The profiler's clock: the monotonic clock of the system, read in nanoseconds.
//
// A mark is the clock reading at which something started; prof_get_seconds tells how long ago that
// was. Any thread may call these functions.

#include <stdint.h>

typedef int64_t ProfilerMark;

// Prepares the clock; called before each profiler start.
void InitCounter();
// The current reading, in nanoseconds.
int64_t prof_clock_now();
// Stores the current reading in `mark`.
void prof_start_timer(ProfilerMark* mark);
// Seconds elapsed since `mark` was started.
double prof_get_seconds(const ProfilerMark* mark);
