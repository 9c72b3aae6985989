#include "Common/Assert.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

// The C library's assertion report; <assert.h> hides its declaration under NDEBUG.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept
    __attribute__((noreturn));

namespace Orvo {

const char* assertSourcePath(const char* file)
{
    if (file == nullptr)
        return "";
    for (const char* root : {"Common/", "scribehall/"}) {
        if (strncmp(file, root, strlen(root)) == 0)
            return file;
        char marker[16];
        snprintf(marker, sizeof(marker), "/%s", root);
        if (const char* at = strstr(file, marker))
            return at + 1;
    }
    return file;
}

void reportFailedCheck(const char* file, int line, const char* condition)
{
    fprintf(stderr, "\n%s:%i ASSERTION FAILED:\n  %s\n", assertSourcePath(file), line, condition);
    fflush(stderr);
}

void assertFailed(const char* file, int line, const char* function, const char* condition)
{
    // A console line written just before (the reason for the failure) must not die in stdout's buffer.
    fflush(stdout);
    reportFailedCheck(file, line, condition);
    // The C library's own assertion report and abort, independent of NDEBUG.
    __assert_fail(condition, assertSourcePath(file), static_cast<unsigned>(line), function);
}

}  // namespace Orvo
