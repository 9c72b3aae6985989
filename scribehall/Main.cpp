// The log center, from the top:
//   Main (arguments, the console log) -> Runtime (start and stop) -> Server (the ENet receive loop)
//   -> DataHandler (the writer thread; OpenFiles) -> RelayLogMgr (relay), Spool, ClickHouseSink (sink).
//   Beside them: Datagram (parsing), Metrics and StatsServer (/metrics), Settings, CenterLink,
//   PeerTable, StopBudget.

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

// The kernel's ceiling for any process's open-file limit (fs.nr_open); 0 when unknown.
rlim_t kernelOpenFileCeiling()
{
    FILE* file = fopen("/proc/sys/fs/nr_open", "r");
    if (file == nullptr)
        return 0;
    unsigned long long ceiling = 0;
    if (fscanf(file, "%llu", &ceiling) != 1)
        ceiling = 0;
    fclose(file);
    return static_cast<rlim_t>(ceiling);
}

bool setOpenFileLimit(rlim_t soft, rlim_t hard)
{
    struct rlimit limit;
    limit.rlim_cur = soft;
    limit.rlim_max = hard;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Asks for as many open files as can be had: the hard limit, or, as root (who may raise the hard limit
// too), the kernel's ceiling; and says what was set. Nothing here stops the start.
void raiseOpenFileLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fprintf(stderr, "Unable to read open file limit: (%d, %s)\n", errno, strerror(errno));
        return;
    }
    rlim_t ceiling = kernelOpenFileCeiling();
    rlim_t target = limit.rlim_max;
    if (ceiling != 0 && (geteuid() == 0 || target == RLIM_INFINITY || target > ceiling))
        target = ceiling;
    fprintf(stderr, "Limit was %llu (max %llu), ", static_cast<unsigned long long>(limit.rlim_cur),
            static_cast<unsigned long long>(limit.rlim_max));
    if (target == RLIM_INFINITY || limit.rlim_cur >= target) {
        fprintf(stderr, "unchanged\n");
        return;
    }
    fprintf(stderr, "setting to %llu\n", static_cast<unsigned long long>(target));
    if (!setOpenFileLimit(target, target > limit.rlim_max ? target : limit.rlim_max)) {
        int error = errno;
        // Root without the right to raise the hard limit (in a container) still gets the hard limit.
        if (target > limit.rlim_max && limit.rlim_cur < limit.rlim_max &&
            setOpenFileLimit(limit.rlim_max, limit.rlim_max)) {
            fprintf(stderr, "Unable to raise the hard limit: (%d, %s); using the hard limit %llu\n", error,
                    strerror(error), static_cast<unsigned long long>(limit.rlim_max));
            target = limit.rlim_max;
        } else {
            fprintf(stderr, "Unable to set open file limit: (%d, %s)\n", error, strerror(error));
            return;
        }
    }
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        fprintf(stderr, "Unable to read _NEW_ open file limit: (%d, %s)\n", errno, strerror(errno));
    else if (limit.rlim_cur < target)
        fprintf(stderr, "Failed to set open file limit: limit is %llu, expected %llu\n",
                static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(target));
    else
        fprintf(stderr, "Open file limit set to %llu (max %llu)\n", static_cast<unsigned long long>(limit.rlim_cur),
                static_cast<unsigned long long>(limit.rlim_max));
}

void printUsage()
{
    printf("Usage: scribehall [CONFIG]\n"
           "       scribehall --help | -h\n"
           "       scribehall --version\n"
           "\n"
           "scribehall, the log center: game servers send it log lines as ENet (reliable UDP) datagrams, and it\n"
           "appends each line to ROOT/YYYYMM/NAME_YYYYMMDD.log, rolling to new files at local midnight.\n"
           "\n"
           "CONFIG    the configuration file, by default ../conf/scribehall.conf. The program first moves to the\n"
           "          directory of its executable, so a relative CONFIG is taken from there.\n"
           "Logs      the roots are the settings Platform (log type 0), Gmt (type 1) and Tmp (type 2) of the\n"
           "          block LogPath: \"./x\" is beside the executable, \"~/x\" in the home of the user running\n"
           "          it, \"/x\" absolute (and \"x\" is taken as \"/x\"). Directories are created as needed.\n"
           "ClickHouse with the block ClickHouse (Url, Table, ...), every line is also a row of a ClickHouse\n"
           "          table, sent in batches from a spool on disk.\n"
           "Signals   SIGINT, SIGTERM: stop after writing every line received; SIGUSR2: flush the console;\n"
           "          SIGHUP, SIGUSR1, SIGPIPE: ignored. Files are written out every 20 ms, so a killed\n"
           "          server loses at most its last 20 ms of lines.\n"
           "Console   the server's own log goes to standard output; MemoryLeaks.log is written at exit.\n"
           "Exit      0 after a stop signal; 1 when it cannot start (configuration, log roots, port).\n");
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
    // These answer and leave at once: no leak report, no MemoryLeaks.log in the working directory.
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printUsage();
        fflush(stdout);
        _exit(EXIT_SUCCESS);
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("scribehall %s\n", SCRIBEHALL_VERSION);
        fflush(stdout);
        _exit(EXIT_SUCCESS);
    }
    if (argc > 1)
        default_config_file = argv[1];
    setCurrentDirectory();
    return unix_main(argc, argv);
}
