/*
 * Writes FSM_REPORT's assertion diagnostic to standard error and flushes it straight away.
 */
#include "Common/Fsm/FsmCheck.h"

#include <stdio.h>

#include "Common/Assert.h"

void fsmReportViolation(const char* file, int line, const char* condition)
{
    fprintf(stderr, "\n%s:%i ASSERTION FAILED:\n  %s\n", Orvo::assertSourcePath(file), line, condition);
    fflush(stderr);
}
