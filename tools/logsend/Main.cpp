// logsend: sends log lines to a scribehall log center.
//
//   logsend [options] NAME          each line of standard input becomes one line of log NAME
//   logsend [options] --raw         each line of standard input is sent as a whole datagram
//   logsend [options] --flush       the flush command: the center writes out its open files
//   logsend [options] --load N NAME N generated lines, reporting lines per second
//
// It exits 0 only after the center has acknowledged every datagram.

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <enet/enet.h>

#include "tools/logsend/Load.h"
#include "tools/logsend/Sender.h"

namespace {

const size_t kMaxDatagram = 65535;  // the center drops datagrams of 65536 bytes or more
const size_t kMinName = 2;
const size_t kMaxName = 255;
const unsigned kServiceEvery = 256;  // lines queued between two services of the connection

void usage(FILE* out)
{
    fprintf(out,
            "Usage: logsend [options] NAME        send each line of standard input to log NAME\n"
            "       logsend [options] --raw       send each line of standard input as it is\n"
            "       logsend [options] --flush     make the log center write out its open files\n"
            "       logsend [options] --load N NAME\n"
            "                                     send N generated lines and report lines per second\n"
            "\n"
            "Options:\n"
            "  -H, --host HOST        the log center (default 127.0.0.1)\n"
            "  -p, --port PORT        its UDP port (default 6029)\n"
            "  -t, --type DIGIT       log type: 0 Platform, 1 Gmt, 2 Tmp (default 0)\n"
            "  -w, --wait SECONDS     how long to wait for the connection and for acknowledgements\n"
            "                         (default 10)\n"
            "      --size BYTES       --load: bytes of each datagram (default 100)\n"
            "      --connections C    --load: connections, each on its own thread (default 1)\n"
            "      --names K          --load: spread the lines over logs NAME0 .. NAME<K-1> (default 1)\n"
            "  -h, --help             this text\n"
            "\n"
            "A datagram is the type digit, the log name, \"|\" and the line. The exit status is 0 when\n"
            "the log center acknowledged every datagram, 1 when it did not, 2 for a usage error.\n");
}

bool parseNumber(const char* text, unsigned long long low, unsigned long long high, unsigned long long* value)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = strtoull(text, &end, 10);
    // Accepts only a whole base-10 number in [low, high]: empty text, trailing characters,
    // overflow (ERANGE) and a leading minus, which strtoull would negate and wrap, all fail.
    // Example: "12x" stops at 'x' and is refused.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// The format takes exactly one %s, filled with detail; every usage error ends the process with
// status 2.
[[noreturn]] void usageError(const char* format, const char* detail)
{
    fprintf(stderr, "logsend: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\nTry 'logsend --help'.\n");
    exit(2);
}

bool validName(const std::string& name)
{
    // Example: "a" is too short, and "dir/name" and "bar|name" contain a forbidden byte, so all
    // three are refused.
    return name.size() >= kMinName && name.size() <= kMaxName && name.find('/') == std::string::npos &&
           name.find('|') == std::string::npos;
}

// Sends standard input line by line (or the one flush command); true when all was acknowledged.
bool sendLines(Sender& sender, const std::string& prefix, bool raw, bool flush, uint32_t waitMs)
{
    // Becomes false when a line is skipped as too long; later lines are still sent, but the exit
    // status is then 1.
    bool allSent = true;
    if (flush) {
        // The flush command is the two bytes ">1", sent without the log prefix.
        if (!sender.Send(">1", 2))
            return false;
    } else {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t length;
        unsigned long long number = 0;
        std::string datagram;
        // getline grows one buffer as needed; it is freed on every way out of the loop, hence the
        // free before each early return.
        while ((length = getline(&line, &capacity, stdin)) >= 0) {
            ++number;
            // Only one trailing newline is stripped; a last line without one is still sent.
            if (length > 0 && line[length - 1] == '\n')
                --length;
            // Raw mode sends the line as it is, so a line such as "1raw|first" carries its own
            // type and name.
            datagram.assign(raw ? "" : prefix);
            datagram.append(line, static_cast<size_t>(length));
            if (datagram.size() > kMaxDatagram) {
                fprintf(stderr, "logsend: line %llu is too long for one datagram (%zu bytes); not sent\n", number,
                        datagram.size());
                allSent = false;
                continue;
            }
            // Only an empty raw line can be empty here, since the prefix is never empty; it is
            // skipped without counting as a failure.
            if (datagram.empty())
                continue;
            if (!sender.Send(datagram.data(), datagram.size())) {
                fprintf(stderr, "logsend: the connection was lost at line %llu\n", number);
                free(line);
                return false;
            }
            // After every 256th sent datagram the connection is pumped once without waiting, so
            // acknowledgements and a disconnect are noticed while input is still being read.
            if (sender.sent() % kServiceEvery == 0 && !sender.Service(0)) {
                fprintf(stderr, "logsend: the connection was lost at line %llu\n", number);
                free(line);
                return false;
            }
        }
        free(line);
    }
    // Acknowledgements are awaited before disconnecting; the message tells how many of the sent
    // datagrams were still unacknowledged.
    if (!sender.WaitAcknowledged(waitMs)) {
        fprintf(stderr, "logsend: %llu of %llu datagrams were not acknowledged\n",
                static_cast<unsigned long long>(sender.unacknowledged()),
                static_cast<unsigned long long>(sender.sent()));
        return false;
    }
    sender.Disconnect(waitMs);
    return allSent;
}

// What the command line asks for.
struct CommandLine {
    LoadOptions options{"127.0.0.1", 6029, '0', std::string(), 0, 100, 1, 1, 10000};
    bool raw = false;
    bool flush = false;
    bool load = false;
};

// Reads the options into `line`. Exits 0 after --help, 2 on a usage error.
void readOptions(int argc, char** argv, CommandLine* line)
{
    // Long-only options start at 256 so their codes cannot collide with any short option
    // character.
    enum { kRaw = 256, kFlush, kLoad, kSize, kConnections, kNames };
    const struct option longOptions[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"type", required_argument, nullptr, 't'},
        {"wait", required_argument, nullptr, 'w'},
        {"raw", no_argument, nullptr, kRaw},
        {"flush", no_argument, nullptr, kFlush},
        {"load", required_argument, nullptr, kLoad},
        {"size", required_argument, nullptr, kSize},
        {"connections", required_argument, nullptr, kConnections},
        {"names", required_argument, nullptr, kNames},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    LoadOptions& options = line->options;
    unsigned long long value;
    int option;
    while ((option = getopt_long(argc, argv, "H:p:t:w:h", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'H':
            options.host = optarg;
            break;
        case 'p':
            // Port 0 is refused, and 1 to 65535 always fits the uint16_t.
            if (!parseNumber(optarg, 1, 65535, &value))
                usageError("bad port '%s'", optarg);
            options.port = static_cast<uint16_t>(value);
            break;
        case 't':
            // The type must be a single byte from '0' to '9'; "12" fails on its length.
            if (strlen(optarg) != 1 || optarg[0] < '0' || optarg[0] > '9')
                usageError("the log type is one digit, not '%s'", optarg);
            options.type = optarg[0];
            break;
        case 'w':
            if (!parseNumber(optarg, 1, 3600, &value))
                usageError("bad wait '%s' (1 to 3600 seconds)", optarg);
            // Seconds become milliseconds: the maximum 3600 gives 3,600,000, well within uint32_t.
            options.waitMs = static_cast<uint32_t>(value * 1000);
            break;
        case kRaw:
            line->raw = true;
            break;
        case kFlush:
            line->flush = true;
            break;
        case kLoad:
            if (!parseNumber(optarg, 1, 1000000000000ULL, &value))
                usageError("bad line count '%s'", optarg);
            options.lines = value;
            line->load = true;
            break;
        case kSize:
            // Capped at kMaxDatagram; a size smaller than a datagram's prefix yields the prefix
            // alone, never a cut one.
            if (!parseNumber(optarg, 1, kMaxDatagram, &value))
                usageError("bad size '%s'", optarg);
            options.size = static_cast<size_t>(value);
            break;
        case kConnections:
            if (!parseNumber(optarg, 1, 256, &value))
                usageError("bad connection count '%s' (1 to 256)", optarg);
            options.connections = static_cast<unsigned>(value);
            break;
        case kNames:
            if (!parseNumber(optarg, 1, 100000, &value))
                usageError("bad name count '%s'", optarg);
            options.names = static_cast<unsigned>(value);
            break;
        case 'h':
            usage(stdout);
            exit(0);
        // getopt_long returns '?' for an unknown option or a missing argument, which ends here
        // with status 2.
        default:
            usage(stderr);
            exit(2);
        }
    }
}

// Checks the arguments after the options: at most one mode, and the one log name the mode needs
// (every name of --names included), nothing more. Exits 2 on a usage error.
void readModeAndName(int argc, char** argv, CommandLine* line)
{
    // Counting the mode flags rejects any pair, such as --raw with --flush, whatever their order.
    const int modes = (line->raw ? 1 : 0) + (line->flush ? 1 : 0) + (line->load ? 1 : 0);
    if (modes > 1)
        usageError("%s", "--raw, --flush and --load exclude each other");
    // Only line mode and --load need a log name; --raw and --flush must have nothing left, so
    // "--flush name" fails.
    const bool needsName = !line->raw && !line->flush;
    if (!needsName) {
        if (optind != argc)
            usageError("unexpected argument '%s'", argv[optind]);
        return;
    }
    if (optind + 1 != argc)
        usageError("%s", "give one log name");
    LoadOptions& options = line->options;
    options.name = argv[optind];
    // The longest generated name adds the digits of names - 1: "bulk" with 3 names gives "bulk2",
    // and a 254-byte name with 11 names reaches 256 bytes and is refused.
    const std::string longest = options.name + (options.names > 1 ? std::to_string(options.names - 1) : "");
    if (!validName(options.name) || !validName(longest))
        usageError("bad log name '%s' (2 to 255 bytes, no '/' or '|')", argv[optind]);
}

// Sends what the command line asks for over ENet; true when the log center acknowledged all of it.
bool send(const CommandLine& line)
{
    const LoadOptions& options = line.options;
    // Load mode opens its own connections, one per thread, so no Sender is made here.
    if (line.load)
        return runLoad(options);
    Sender sender;
    std::string error;
    if (!sender.Connect(options.host.c_str(), options.port, options.waitMs, &error)) {
        fprintf(stderr, "logsend: %s\n", error.c_str());
        return false;
    }
    // The prefix is the type digit, the name and "|", for example "0login|"; raw and flush modes
    // do not use it.
    return sendLines(sender, std::string(1, options.type) + options.name + "|", line.raw, line.flush, options.waitMs);
}

}  // namespace

int main(int argc, char** argv)
{
    CommandLine line;
    readOptions(argc, argv, &line);
    // Both readers exit on usage errors before ENet is initialized, so status 2 never depends on
    // the network.
    readModeAndName(argc, argv, &line);
    if (enet_initialize() != 0) {
        fprintf(stderr, "logsend: ENet cannot start\n");
        return 1;
    }
    const bool ok = send(line);
    // The Sender built inside send, and its ENet host, are already destroyed when ENet shuts down
    // here.
    enet_deinitialize();
    return ok ? 0 : 1;
}
