#pragma once
// The two reactions of the state machine code to a violated precondition, both writing the system's
// diagnostic "\n<source>:<line> ASSERTION FAILED:\n  <condition>\n" with a fixed condition text:
//
//     FSM_CHECK(L, cond, text)  at a binding's entry, before anything changed: report and raise the
//                               script error "lua stack" (LuaHelper::checkFailed)
//     FSM_REPORT(text)          deeper, once native state is changing or a callback runs: report only;
//                               the caller goes on with a safe default

#include "Common/LuaHelper.h"

#define FSM_CHECK(L, cond, text)                                          \
    do {                                                                  \
        if (__builtin_expect(!(cond), 0))                                 \
            LuaHelper::checkFailed((L), __FILE__, __LINE__, text);        \
    } while (0)

#define FSM_REPORT(text) fsmReportViolation(__FILE__, __LINE__, text)

void fsmReportViolation(const char* file, int line, const char* condition);
