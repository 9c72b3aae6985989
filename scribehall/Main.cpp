#include "scribehall/Main.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Common/Util.h"
#include "scribehall/Runtime.h"
#include "scribehall/Server.h"

const char* default_config_file = "../conf/scribehall.conf";

namespace {

const rlim_t kOpenFileLimit = 2000000;

void raiseCoreLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) != 0) {
        printf("getrlimit failed. This could be problem.\n");
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_CORE, &limit) != 0)
        printf("setrlimit failed. Server may not save core.dump files.\n");
}

void raiseOpenFileLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fprintf(stderr, "Unable to read open file limit: (%d, %s)\n", errno, strerror(errno));
        return;
    }
    fprintf(stderr, "Limit was %d (max %d), ", static_cast<int>(limit.rlim_cur), static_cast<int>(limit.rlim_max));
    if (limit.rlim_cur >= kOpenFileLimit) {
        fprintf(stderr, "unchanged\n");
        return;
    }
    fprintf(stderr, "setting to %d\n", static_cast<int>(kOpenFileLimit));
    limit.rlim_cur = limit.rlim_max = kOpenFileLimit;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fprintf(stderr, "Unable to set open file limit: (%d, %s)\n", errno, strerror(errno));
        return;
    }
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        fprintf(stderr, "Unable to read _NEW_ open file limit: (%d, %s)\n", errno, strerror(errno));
    else if (limit.rlim_cur < kOpenFileLimit)
        fprintf(stderr, "Failed to set open file limit: limit is %d, expected %d\n", static_cast<int>(limit.rlim_cur),
                static_cast<int>(kOpenFileLimit));
}

}  // namespace

String setCurrentDirectory()
{
    String directory = executableDirectory();
    if (!directory.empty() && chdir(directory.c_str()) != 0)
        fprintf(stderr, "Cannot change to the directory %s: %s\n", directory.c_str(), strerror(errno));
    return directory;
}

int unix_main(int argc, char** argv)
{
    raiseCoreLimit();
    raiseOpenFileLimit();
    return appRun(argc, argv);
}

int appRun(int, char**)
{
    Runtime runtime;
    bool clean = runtime.NetworkReady() && CServer::getSingleton().Run(default_config_file);
    return clean ? EXIT_SUCCESS : EXIT_FAILURE;
}

int main(int argc, char** argv)
{
    // The console log goes out line by line even when it is redirected to a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1)
        default_config_file = argv[1];
    setCurrentDirectory();
    return unix_main(argc, argv);
}
