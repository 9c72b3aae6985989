// The log store, through a real scribehall process: the file tree, the store's own rules around the
// datagram's (Datagram_test pins the parse), a burst of random datagrams against a reference parser,
// what a kill leaves, flush floods, many names under a low open-file limit, failures of the files
// themselves, and the roll to new files at local midnight.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/scribehall/Harness.h"
#include "tools/logsend/Sender.h"

using namespace scribehall_test;

namespace {

TEST(ScribehallStore, FileLayoutForEachTypeAndAppendAcrossRestarts)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    time_t now = time(nullptr);
    for (int run = 1; run <= 2; ++run) {
        ServerProcess server;
        startServer(server, dir, config);
        std::string suffix = " (run " + std::to_string(run) + ")";
        ASSERT_TRUE(sendLines(config.port, '0', "login", {"user 42 logged in" + suffix}));
        ASSERT_TRUE(sendLines(config.port, '1', "gm_command", {"kick|player 7" + suffix}));
        ASSERT_TRUE(sendLines(config.port, '2', "debug", {"" , "tmp" + suffix}));
        EXPECT_EQ(0, server.Stop());
    }
    EXPECT_EQ("user 42 logged in (run 1)\nuser 42 logged in (run 2)\n",
              readFile(config.platform + "/" + monthDir(now) + dayFile("login", now)));
    EXPECT_EQ("kick|player 7 (run 1)\nkick|player 7 (run 2)\n",
              readFile(config.gmt + "/" + monthDir(now) + dayFile("gm_command", now)));
    EXPECT_EQ("\ntmp (run 1)\n\ntmp (run 2)\n", readFile(config.tmp + "/" + monthDir(now) + dayFile("debug", now)));
}

// What the store adds to the datagram's parse, one datagram per row among rejected ones: each type
// reaches its own root, a type without a root is dropped, the receiving end cuts a datagram at its
// first NUL and at 65536 bytes before the writer sees it, the longest valid name makes a real file, and
// a name too long for a file is reported once. Each written line names a log of its own, so the tree
// shows exactly what was written. "LogPath"/"Tmp" is empty here: type 2 has no root.
TEST(ScribehallStore, DropRules)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    config.tmp.clear();
    const std::string longest(242, 'n');    // the longest name whose file name fits in 255 bytes
    const std::string name255(255, 'm');    // a valid name, but too long to form its day file
    struct Case {
        const char* rule;
        std::string datagram;
        std::string root;  // "" when nothing may be written
        std::string name;
        std::string line;
    } cases[] = {
        {"type 0 to Platform", "0ab|ok", config.platform, "ab", "ok\n"},
        {"longest writable name", "0" + longest + "|long", config.platform, longest, "long\n"},
        {"type without root", "5five|t", "", "", ""},
        {"empty Tmp root", "2temp|t", "", "", ""},
        {"65536 bytes", "0big|" + std::string(65536 - 5, 'b'), "", "", ""},
        {"65535 bytes", "0big2|" + std::string(65535 - 6, 'c'), config.platform, "big2", std::string(65535 - 6, 'c') + "\n"},
        {"embedded NUL", std::string("0nul|before\0after", 17), config.platform, "nul", "before\n"},
        {"NUL first", std::string("\0" "0first|x", 9), "", "", ""},
        {"NUL early in 70000 bytes", std::string("0early|x\0", 9) + std::string(70000 - 9, 'e'), config.platform,
         "early", "x\n"},
        {"type 1 to Gmt", "1gmt|g", config.gmt, "gmt", "g\n"},
        {"255-byte name", "0" + name255 + "|y", "", "", ""},
        {"255-byte name again", "0" + name255 + "|z", "", "", ""},
    };
    ServerProcess server;
    startServer(server, dir, config);
    time_t now = time(nullptr);
    std::vector<std::string> datagrams;
    for (const Case& c : cases)
        datagrams.push_back(c.datagram);
    ASSERT_TRUE(sendDatagrams(config.port, datagrams));
    EXPECT_EQ(0, server.Stop());

    std::map<std::string, std::string> platform, gmt;
    for (const Case& c : cases) {
        if (c.root.empty())
            continue;
        (c.root == config.platform ? platform : gmt)[monthDir(now) + dayFile(c.name, now)] = c.line;
    }
    EXPECT_EQ(platform, readTree(config.platform));
    EXPECT_EQ(gmt, readTree(config.gmt));
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));

    // The 255-byte name is dropped by rule and reported once, not tried as a file.
    std::string output = server.Output();
    EXPECT_EQ(1u, occurrences(output, "Log name " + name255.substr(0, 32) + "... has 255 bytes")) << output;
    EXPECT_EQ(0u, occurrences(output, "create file")) << output;
    EXPECT_NE(std::string::npos, output.find("Receive packet count:6")) << output;
}

// What the store must make of one datagram: the file (relative to the roots' parent) and the line, or
// nothing. `roots` are the directory names of types 0, 1 and 2.
bool referenceParse(const std::string& datagram, const char* const roots[3], time_t now, std::string* file,
                    std::string* line)
{
    std::string data = datagram.substr(0, datagram.find('\0'));
    if (data.empty() || data.size() >= 65536 || data[0] == '>')
        return false;
    size_t bar = data.find('|');
    if (bar == std::string::npos || bar < 3 || bar > 256 || data[0] < '0' || data[0] > '2')
        return false;
    std::string name = data.substr(1, bar - 1);
    if (name.find('/') != std::string::npos)
        return false;
    *file = std::string(roots[data[0] - '0']) + "/" + monthDir(now) + dayFile(name, now);
    *line = data.substr(bar + 1) + "\n";
    return true;
}

TEST(ScribehallStore, RandomDatagramsWriteOnlyValidLines)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    ServerProcess server;
    startServer(server, dir, config);
    time_t now = time(nullptr);

    // Bytes that matter to the parser are frequent; names stay short enough for any file system.
    const std::string interesting = std::string("0123>|/|\0\n", 10) + "ab\xff.";
    std::mt19937 generator(20240305);
    std::vector<std::string> datagrams;
    for (int i = 0; i < 3000; ++i) {
        std::string datagram(std::uniform_int_distribution<int>(0, 60)(generator), '\0');
        for (char& byte : datagram)
            byte = generator() % 3 == 0 ? static_cast<char>(generator() % 256)
                                        : interesting[generator() % interesting.size()];
        datagrams.push_back(datagram);
    }
    ASSERT_TRUE(sendDatagrams(config.port, datagrams));
    EXPECT_EQ(0, server.Stop());

    const char* const roots[3] = {"platform", "gmt", "tmp"};
    std::map<std::string, std::string> expected;
    std::string file, line;
    for (const std::string& datagram : datagrams)
        if (referenceParse(datagram, roots, now, &file, &line))
            expected[file] += line;
    ASSERT_FALSE(expected.empty());

    std::map<std::string, std::string> written;
    for (const char* root : roots)
        for (const auto& entry : readTree(dir / root))
            written[std::string(root) + "/" + entry.first] = entry.second;
    EXPECT_EQ(expected, written);
    EXPECT_NE(std::string::npos, server.Output().find("No memory leaks.")) << server.Output();
}

// A center killed while a sender streams at full speed keeps every line acknowledged half a second
// before the kill: files are written out at the end of every writer pass. A line torn by the kill is
// ended before the next line when the center starts again.
TEST(ScribehallStore, KillLosesAtMostTheLastPass)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    time_t now = time(nullptr);
    uint64_t killedAt;
    std::vector<LineStream::Acknowledged> acknowledged;
    {
        ServerProcess server;
        startServer(server, dir, config);
        LineStream stream(config.port, "crash");
        ASSERT_TRUE(stream.WaitConnected());
        ASSERT_TRUE(waitFor([&] { return stream.highestAcknowledged() > 2000; }, 30000));
        usleep(1500000);
        killedAt = nowMs();
        EXPECT_EQ(-1, server.Stop(SIGKILL));
        stream.Stop();
        acknowledged = stream.acknowledged();
    }
    std::set<uint64_t> written = numbersInLogs(config.platform, "crash");
    size_t old = 0, missing = 0;
    for (const LineStream::Acknowledged& line : acknowledged) {
        if (line.atMs + 500 > killedAt)
            continue;
        ++old;
        missing += written.count(line.number) == 0 ? 1 : 0;
    }
    EXPECT_GT(old, 1000u);
    EXPECT_EQ(0u, missing) << "of " << old << " lines acknowledged 0.5 s before the kill";

    // A torn last line, as a kill in the middle of a write leaves it.
    std::string path = config.platform + "/" + monthDir(now) + dayFile("crash", now);
    std::string before = readFile(path);
    std::ofstream(path, std::ios::app) << "torn li";
    ServerProcess again;
    startServer(again, dir, config);
    ASSERT_TRUE(sendLines(config.port, '0', "crash", {"after the restart"}));
    EXPECT_EQ(0, again.Stop());
    std::string after = readFile(path);
    ASSERT_EQ(before.size() + 26, after.size());
    EXPECT_EQ("torn li\nafter the restart\n", after.substr(before.size()));
}

// A flood of flush commands with many files open: commands of one pass are answered by one flush, so
// lines behind the flood reach their files at once instead of after a flush of every file per command.
TEST(ScribehallStore, FlushFloodDoesNotStallTheWriter)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    ServerProcess server;
    startServer(server, dir, config);
    RunResult opened = runLogsend({"-p", std::to_string(config.port), "--load", "2000", "--names", "2000", "many"});
    ASSERT_EQ(0, opened.status) << opened.output;

    std::vector<std::string> flood;
    for (int i = 0; i < 20000; ++i)
        flood.push_back(i % 100 == 0 ? "0flood|" + std::to_string(i) : ">1");
    ASSERT_TRUE(sendDatagrams(config.port, flood));
    ASSERT_TRUE(sendDatagrams(config.port, {"0flood|last"}));
    time_t now = time(nullptr);
    std::string path = config.platform + "/" + monthDir(now) + dayFile("flood", now);
    // Without the merging of commands the writer is busy for minutes here.
    EXPECT_TRUE(waitFor([&] { return hasText(readFile(path), "last\n"); }, 30000));
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(201u, splitLines(readFile(path)).size());
}

// 2,000 log names under an open-file limit of 256: files beyond the cap are closed, least recently
// written first, and opened again for their next line; no line is lost. The server runs as an
// unprivileged user, who cannot raise the limit.
TEST(ScribehallStore, ManyNamesUnderALowFileLimitLoseNoLine)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    ServerProcess server;
    startUnprivileged(server, dir, config, "256:256");
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    const int names = 2000, lines = 20000;
    RunResult sent = runLogsend({"-p", std::to_string(config.port), "--load", std::to_string(lines), "--names",
                                 std::to_string(names), "--connections", "2", "name"});
    ASSERT_EQ(0, sent.status) << sent.output;
    EXPECT_EQ(0, server.Stop());

    std::map<std::string, std::string> tree = readTree(config.platform);
    EXPECT_EQ(static_cast<size_t>(names), tree.size());
    std::set<uint64_t> numbers;
    for (const auto& file : tree)
        for (const std::string& line : splitLines(file.second))
            numbers.insert(strtoull(line.c_str(), nullptr, 10));
    EXPECT_EQ(static_cast<size_t>(lines), numbers.size());
    EXPECT_FALSE(hasText(server.Output(), "create file")) << server.Output();
    EXPECT_TRUE(hasText(server.Output(), "Limit was 256 (max 256), unchanged")) << server.Output();
}

// A file on a full disk, a file removed under the server, a month directory that cannot be created: each is
// reported once, and the other logs go on being written.
TEST(ScribehallStore, FileFailuresAreReportedAndTheStoreGoesOn)
{
    TempDir dir;
    ServerConfig config = rootsIn(dir);
    time_t now = time(nullptr);
    // A root that cannot be used stops the start; a month directory that cannot be made fails the files.
    std::filesystem::create_directories(config.gmt);
    const std::string blocker = config.gmt + "/" + monthDir(now).substr(0, 6);
    writeFile(blocker, "a file where the month directory should be");
    std::string fullPath = config.platform + "/" + monthDir(now) + dayFile("full", now);
    std::filesystem::create_directories(config.platform + "/" + monthDir(now));
    std::filesystem::create_symlink("/dev/full", fullPath);
    std::string gonePath = config.platform + "/" + monthDir(now) + dayFile("gone", now);
    std::string finePath = config.platform + "/" + monthDir(now) + dayFile("fine", now);

    ServerProcess server;
    startServer(server, dir, config);
    ASSERT_TRUE(sendLines(config.port, '0', "full", {"lost 1", "lost 2"}));
    ASSERT_TRUE(sendLines(config.port, '1', "nogo", {"nowhere 1", "nowhere 2", "nowhere 3"}));
    ASSERT_TRUE(sendLines(config.port, '0', "gone", {"first"}));
    ASSERT_TRUE(sendFlush(config.port));
    ASSERT_TRUE(waitFor([&] { return readFile(gonePath) == "first\n"; }, 20000));
    ASSERT_EQ(0, unlink(gonePath.c_str()));
    ASSERT_TRUE(sendFlush(config.port));
    ASSERT_TRUE(server.WaitOutput("was removed while open", 20000)) << server.Output();
    ASSERT_TRUE(sendLines(config.port, '0', "gone", {"second"}));
    ASSERT_TRUE(sendLines(config.port, '0', "fine", {"written"}));
    ASSERT_TRUE(sendFlush(config.port));
    EXPECT_TRUE(waitFor([&] { return readFile(finePath) == "written\n"; }, 20000));
    EXPECT_EQ("second\n", readFile(gonePath));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(0, server.Stop());

    std::string output = server.Output();
    EXPECT_EQ(1u, occurrences(output, "Flush of log file " + fullPath + " failed: No space left on device")) << output;
    EXPECT_EQ(1u, occurrences(output, " of log file " + fullPath + " failed")) << output;
    EXPECT_EQ(1u, occurrences(output, "create file " + blocker + "/")) << output;
    EXPECT_EQ(1u, occurrences(output, "Log file " + gonePath + " was removed while open")) << output;
}

// The server runs in a zone whose midnight is a few seconds away: a fixed offset with seconds. A start or
// a first line too slow to be done before that midnight is tried again with a wider margin.
TEST(ScribehallStore, RollsToNewFilesAtLocalMidnight)
{
    for (int margin : {7, 20, 45}) {
        TempDir dir;
        ServerConfig config = rootsIn(dir);
        time_t midnight = time(nullptr) + margin;
        long offset = (86400 - midnight % 86400) % 86400;  // east of UTC
        if (offset > 43200)
            offset -= 86400;
        long magnitude = offset < 0 ? -offset : offset;
        char zone[64];
        snprintf(zone, sizeof(zone), "TZ=TST%c%02ld:%02ld:%02ld", offset >= 0 ? '-' : '+', magnitude / 3600,
                 magnitude / 60 % 60, magnitude % 60);

        ServerProcess server;
        startServer(server, dir, config, {zone});
        if (time(nullptr) + 3 >= midnight) {
            server.Stop();
            continue;
        }
        ASSERT_TRUE(sendLines(config.port, '0', "roll", {"before midnight"}));
        if (time(nullptr) >= midnight) {  // acknowledged too late to be sure it arrived before midnight
            server.Stop();
            continue;
        }
        while (time(nullptr) < midnight + 1)
            usleep(100000);
        ASSERT_TRUE(sendLines(config.port, '0', "roll", {"after midnight"}));
        EXPECT_EQ(0, server.Stop());

        std::string before = monthDirAtOffset(midnight - 1, offset) + dayFileAtOffset("roll", midnight - 1, offset);
        std::string after = monthDirAtOffset(midnight, offset) + dayFileAtOffset("roll", midnight, offset);
        ASSERT_NE(before, after);
        std::map<std::string, std::string> expected = {{before, "before midnight\n"}, {after, "after midnight\n"}};
        EXPECT_EQ(expected, readTree(config.platform)) << zone;
        return;
    }
    FAIL() << "the server never took a line early enough before the chosen midnight";
}

}  // namespace
