#pragma once
// Failed checks. Three reactions, one report:
//
//     ASSERT(cond)          a programming error or memory corruption: report, then fail the C library
//                           assertion, which aborts. Active in every build type (NDEBUG does not
//                           disable it).
//     LUA_CHECK(L, cond)    a script binding's argument check, at its entry before anything changed:
//                           report, then raise the script error "lua stack" (luaL_error, so a call from
//                           script code reads "chunk:line: lua stack"). The condition is printed as the
//                           compiler sees it after macro expansion (lua_istable reads
//                           "(lua_type(L, (i)) == 5)"). LUA_CHECK_TEXT(L, cond, text) prints `text`
//                           instead, for a condition text fixed by the scripts' contract
//                           (LUA_CHECK_TEXT(L, pack != nullptr, "pack != __null")).
//     REPORT_FAILED_CHECK(text)
//                           deeper, once native state is changing or a callback runs: report only; the
//                           caller goes on with a safe default.
//
// The report is "\n<path>:<line> ASSERTION FAILED:\n  <condition>\n" on standard error, with the path
// cut to the part from "Common/" or "scribehall/" on (Orvo::reportFailedCheck).
//
// LUA_CHECK raises with longjmp (Lua is built as C): no object with a destructor may be alive in the
// C++ frame across it.

struct lua_State;

namespace Orvo {

// Cuts a source path to the part from "Common/" or "scribehall/" on; returns it whole otherwise.
const char* assertSourcePath(const char* file);

// Writes the report of a failed check and goes on.
void reportFailedCheck(const char* file, int line, const char* condition);

// The reactions behind ASSERT and LUA_CHECK: the report, then the abort or the script error.
[[noreturn]] void assertFailed(const char* file, int line, const char* function, const char* condition);
// (luaCheckFailed lives with the script helpers in LuaHelper.cpp, so that ASSERT needs no Lua.)
[[noreturn]] void luaCheckFailed(lua_State* L, const char* file, int line, const char* condition);

}  // namespace Orvo

#define ASSERT(cond)                                                                 \
    do {                                                                             \
        if (__builtin_expect(!(cond), 0))                                            \
            ::Orvo::assertFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, #cond);    \
    } while (0)

#define LUA_CHECK_TEXT(L, cond, text)                                    \
    do {                                                                 \
        if (__builtin_expect(!(cond), 0))                                \
            ::Orvo::luaCheckFailed((L), __FILE__, __LINE__, text);       \
    } while (0)
// Two steps so that `cond` is macro-expanded before it becomes text.
#define LUA_CHECK_STRING_(x) #x
#define LUA_CHECK(L, cond) LUA_CHECK_TEXT(L, cond, LUA_CHECK_STRING_(cond))

#define REPORT_FAILED_CHECK(text) ::Orvo::reportFailedCheck(__FILE__, __LINE__, text)
