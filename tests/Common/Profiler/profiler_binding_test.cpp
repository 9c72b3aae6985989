/*
 * Runs Lua chunks under the profiler module in a fresh state and temporary directory, then reads
 * back the tab-separated file it writes. The tests cover the header, each record's fields,
 * interval sampling, shortened names, records after errors and coroutines, timing, what start and
 * stop install and restore, file creation rules, write failures and one profiler per state. The
 * helpers split the file into header and data lines and filter those by function name. Field 0 is
 * the stack level, 2 the function name, and 5 and 6 the local and total times.
 */
#include "Common/Profiler/profiler_binding.h"

#include <ctype.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/Common/ScriptTestSupport.h"
#include "tests/support/Files.h"

namespace {

using test_support::readFile;

typedef std::vector<std::string> Fields;

// Splits on tabs; a trailing tab adds no empty field, and an empty line gives no fields at all.
Fields split(const std::string& line)
{
    Fields fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

// The output lines after the header, split into fields.
std::vector<Fields> dataLines(const std::string& path)
{
    // The first getline drops the header; a file that is missing or empty gives no lines.
    std::ifstream in(path);
    std::string line;
    std::vector<Fields> lines;
    std::getline(in, line);
    while (std::getline(in, line))
        lines.push_back(split(line));
    return lines;
}

std::vector<std::string> filesIn(const char* dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir);
    // Names starting with '.' are skipped, which also drops '.' and '..'; the order is whatever
    // readdir gives.
    while (dirent* entry = readdir(d))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(d);
    return names;
}

// Whether `text` is `before`, "file" and six letters or digits, then `after`: a generated file name.
bool isGeneratedName(const std::string& text, const std::string& before, const std::string& after)
{
    const std::string word = "file";
    // The length check comes first so the three compares stay inside text; for example,
    // sprof_fileAb12Cd.txt with before 'sprof_' and after '.txt' is 6 + 4 + 6 + 4 = 20 bytes.
    if (text.size() != before.size() + word.size() + 6 + after.size() || text.compare(0, before.size(), before) != 0 ||
        text.compare(before.size(), word.size(), word) != 0 || text.compare(text.size() - after.size(), after.size(), after) != 0)
        return false;
    // isalnum is given an unsigned char value, so bytes above 127 never reach it as negative
    // numbers.
    for (size_t i = before.size() + word.size(); i < before.size() + word.size() + 6; ++i)
        if (!isalnum(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// The lines of one function name.
std::vector<Fields> linesOf(const std::vector<Fields>& lines, const std::string& name)
{
    std::vector<Fields> found;
    for (const Fields& f : lines)
        if (f.size() > 2 && f[2] == name)
            found.push_back(f);
    return found;
}

// Each test works in a fresh directory, the profiler's working directory.
class ProfilerTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // The old working directory is saved before moving into the temporary one, so TearDown can
        // go back; relative names such as 'out.txt' then land in the fresh directory.
        ASSERT_NE(getcwd(m_home, sizeof(m_home)), nullptr);
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
        // The module becomes the global profiler that every chunk below uses.
        open("profiler", luaopen_profiler);
    }
    void TearDown() override
    {
        ScriptTest::TearDown();
        EXPECT_EQ(chdir(m_home), 0);
    }

    // Profiles `code` into "out.txt" with the interval given; returns the data lines.
    std::vector<Fields> profile(const std::string& code, const char* interval = "0")
    {
        // Start, the code and stop share one chunk, so calls in `code` run at level 0 beside stop;
        // the interval is spliced in as Lua text, so an expression such as math.maxinteger works.
        EXPECT_EQ(run(std::string("profiler.start('out.txt', ") + interval + ")\n" + code + "\nprofiler.stop()"), "");
        return dataLines("out.txt");
    }

    char m_home[PATH_MAX];
    test_support::TempDir m_dir{"profiler_test"};
};

}  // namespace

TEST_F(ProfilerTest, ModuleTableNamesItself)
{
    EXPECT_EQ(run(R"(
        assert(profiler._NAME == "ScriptProfiler" and profiler._VERSION == "2.0.1")
        assert(profiler._DESCRIPTION == "ScriptProfiler times the function calls of a Lua program to help find its bottlenecks.")
        assert(type(profiler._COPYRIGHT) == "string")
    )"), "");
}

TEST_F(ProfilerTest, StartWritesTheHeaderAndEachReturnAddsOneLine)
{
    // With no arguments, start picks a generated name: sprof_file, then six letters or digits,
    // then .txt.
    EXPECT_EQ(run("started = profiler.start()"), "");
    std::vector<std::string> files = filesIn(".");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(isGeneratedName(files[0], "sprof_", ".txt")) << files[0];
    const std::string first = readFile(files[0]);
    const std::string header = first.substr(0, first.find('\n') + 1);
    const std::string names = "stack_level\tfile_defined\tfunction_name\tline_defined\tcurrent_line\tlocal_time\ttotal_time\t";
    // The header is the seven column names, each ending in a tab, then one number.
    ASSERT_EQ(header.compare(0, names.size(), names), 0) << header;
    char cost[32];
    // The number is read back and printed again with %e; an exact match shows it was written in
    // that format.
    snprintf(cost, sizeof(cost), "%e\n", strtod(header.c_str() + names.size(), nullptr));
    EXPECT_EQ(header.substr(names.size()), cost);

    // The return from start ends the first record at once.
    std::vector<Fields> lines = dataLines(files[0]);
    ASSERT_EQ(lines.size(), 1u);
    // Only the first five fields are compared because the times vary; the first record is
    // profiler_init at level 0, with both line fields -1.
    EXPECT_EQ(Fields(lines[0].begin(), lines[0].begin() + 5), (Fields{"0", "(string)", "profiler_init", "-1", "-1"}));

    // The chunk, called from C, is a call too: unnamed, so named by its source and line.
    EXPECT_EQ(run("local function f()\nend\nf()\nf()"), "");
    lines = dataLines(files[0]);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].size(), 8u);
    EXPECT_EQ(Fields(lines[1].begin(), lines[1].begin() + 5), (Fields{"1", "(string)", "f", "1", "3"}));
    // Field 7 reads 0 for this ordinary call; the timing test shows 1 for a function reached
    // through a tail call.
    EXPECT_EQ(lines[1][7], "0");
    EXPECT_EQ(lines[2][4], "4");
    // The chunk's name is its source with line feeds turned into spaces and ':0' added; its line
    // defined is 0 and its current line -1.
    EXPECT_EQ(Fields(lines[3].begin(), lines[3].begin() + 5),
              (Fields{"0", "(string)", "local function f() end f() f():0", "0", "-1"}));

    // stop answers true while a profiler runs and false once it has stopped.
    EXPECT_EQ(run("assert(started == true and profiler.stop() == true and profiler.stop() == false)"), "");
    lines = dataLines(files[0]);
    ASSERT_EQ(lines.size(), 6u);  // then the call of stop and its chunk
    EXPECT_EQ(Fields(lines[4].begin(), lines[4].begin() + 3), (Fields{"1", "(string)", "stop"}));
    EXPECT_EQ(lines[5][0], "0");
}

TEST_F(ProfilerTest, StartThenCallsInOneChunkRunAtLevelZero)
{
    std::vector<Fields> lines = profile("local function f() end\nf()");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Fields(lines[0].begin(), lines[0].begin() + 5), (Fields{"0", "(string)", "profiler_init", "-1", "-1"}));
    EXPECT_EQ(Fields(lines[1].begin(), lines[1].begin() + 3), (Fields{"0", "(string)", "f"}));
    EXPECT_EQ(Fields(lines[2].begin(), lines[2].begin() + 3), (Fields{"0", "(string)", "stop"}));
}

TEST_F(ProfilerTest, IntervalWritesEveryNPlusFirstReturn)
{
    // The returns in order, all at level 0: the first record, g ten times, stop. Written with interval
    // n: the first return and every (n + 1)-th after it.
    const char* code = "local function g() end\nfor i = 1, 10 do g() end";
    std::vector<Fields> returns = {{"0", "(string)", "profiler_init"}};
    for (int i = 0; i < 10; ++i)
        returns.push_back({"0", "(string)", "g"});
    returns.push_back({"0", "(string)", "stop"});
    // Returns 0 to 11 are profiler_init, ten calls of g, then stop. With n = 2 the written returns
    // are 0, 3, 6 and 9, and stop (11) is left out because 11 is not a multiple of 3. A negative
    // interval writes every return, as 0 does, and math.maxinteger writes only the first.
    const struct {
        const char* interval;
        std::vector<size_t> written;
    } cases[] = {
        {"-5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"0", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"1", {0, 2, 4, 6, 8, 10}},
        {"2", {0, 3, 6, 9}},
        {"4", {0, 5, 10}},
        {"math.maxinteger", {0}},
    };
    for (const auto& c : cases) {
        std::vector<Fields> lines = profile(code, c.interval);
        std::vector<Fields> expected;
        for (size_t i : c.written)
            expected.push_back(returns[i]);
        ASSERT_EQ(lines.size(), expected.size()) << "interval " << c.interval;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(Fields(lines[i].begin(), lines[i].begin() + 3), expected[i]) << "interval " << c.interval;
    }
    // A non-integer interval makes start raise an error.
    EXPECT_NE(run("profiler.start('x.txt', 1.5)"), "");
}

TEST_F(ProfilerTest, LongNamesKeepTheirLast40BytesBetweenQuotes)
{
    // Names of 40, 41 and 50 bytes with a line feed and a '|', called as constant fields.
    const std::string forty = "abcdefghij\n|mnopqrstuvwxyzABCDEFGHIJKLMN";
    const std::string fortyOne = "0" + forty;
    const std::string fifty = "123456789X" + forty;
    // Turns a name into a Lua string literal, escaping only the line feed.
    auto lua = [](const std::string& s) {
        std::string quoted;
        for (char c : s)
            quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
        return "\"" + quoted + "\"";
    };
    const std::string code = "local t = {}\nlocal function f() end\n"
                             "t[" + lua(forty) + "] = f\nt[" + lua(fortyOne) + "] = f\nt[" + lua(fifty) + "] = f\n"
                             "t[" + lua(forty) + "]()\nt[" + lua(fortyOne) + "]()\nt[" + lua(fifty) + "]()";
    std::vector<Fields> lines = profile(code);
    ASSERT_GE(lines.size(), 4u);  // after the first record
    // Both the line feed and the '|' are written as spaces.
    const std::string written = "abcdefghij  mnopqrstuvwxyzABCDEFGHIJKLMN";
    // The 40-byte name needs no shortening and gets no quotes, while the 41- and 50-byte names
    // both reduce to the same last 40 bytes, quoted.
    EXPECT_EQ(lines[1][2], written);
    EXPECT_EQ(lines[2][2], "\"" + written + "\"");
    EXPECT_EQ(lines[3][2], "\"" + written + "\"");
    // An unnamed function from a chunk loaded from a string: its shortened source and line.
    const std::string sorting = "local r = {}\nfor i = 1, 2 do r[i] = i end\ntable.sort(r, function(a, b) return a < b end)";
    lines = profile(sorting);
    ASSERT_EQ(linesOf(lines, "sort").size(), 1u);
    std::string named = "profiler.start('out.txt', 0)\n" + sorting + "\nprofiler.stop():4";
    named = named.substr(named.size() - 40);
    for (char& c : named)
        c = c == '\n' ? ' ' : c;
    ASSERT_GE(lines.size(), 2u);
    // The comparator returns before sort does, so its record comes first after profiler_init.
    EXPECT_EQ(lines[1][1], "(string)");
    EXPECT_EQ(lines[1][2], "\"" + named + "\"");
}

TEST_F(ProfilerTest, CaughtErrorsLeaveNoStaleRecords)
{
    std::vector<Fields> lines = profile(R"(
        local function deep(n) if n == 0 then error("boom") end deep(n - 1) end
        for i = 1, 1000 do pcall(deep, 5) end
        local function known() end
        known()
    )");
    std::vector<Fields> known = linesOf(lines, "known");
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0][0], "0") << "known runs at the level of the profiled chunk";
    // Each of the 1000 pcalls still gets its own record after deep raises inside it, and the last
    // one is still at level 0, so the unwound levels do not pile up.
    EXPECT_EQ(linesOf(lines, "pcall").size(), 1000u);
    EXPECT_EQ(linesOf(lines, "pcall")[999][0], "0");
    EXPECT_TRUE(linesOf(lines, "deep").empty()) << "unwound frames are dropped unwritten";
}

TEST_F(ProfilerTest, CoroutineCallsAreWrittenAndSuspendedFramesDropped)
{
    std::vector<Fields> lines = profile(R"(
        local function step() return 1 end
        local function body() step() coroutine.yield() step() end
        for i = 1, 500 do
          local co = coroutine.create(body)
          coroutine.resume(co)   -- abandoned while suspended inside body
        end
        local function known() end
        known()
    )");
    std::vector<Fields> steps = linesOf(lines, "step");
    // Each coroutine finishes step once before it yields, so there is one step record per
    // coroutine.
    ASSERT_EQ(steps.size(), 500u) << "calls completed inside a coroutine are written";
    EXPECT_EQ(steps[0][0], "2") << "above resume and body";
    std::vector<Fields> known = linesOf(lines, "known");
    ASSERT_EQ(known.size(), 1u);
    // The 500 abandoned coroutines leave the main thread's levels as they were.
    EXPECT_EQ(known[0][0], "0");
}

TEST_F(ProfilerTest, TimesAreCountedOnce)
{
    std::vector<Fields> lines = profile(R"(
        local function busy() local x = 0 for i = 1, 200000 do x = x + i end return x end
        local function h() busy() return 1 end
        local function g() return h() end
        local function f() g() busy() end
        f()
        profiler.pause()
        local function frozen() busy() end
        frozen()
        profiler.resume()
        profiler.resume()
        f()
    )");
    // The header's last number, field 7 once split, is the clock cost used below as a tolerance.
    const double callCost = strtod(split(readFile("out.txt").substr(0, readFile("out.txt").find('\n')))[7].c_str(), nullptr);
    for (const Fields& line : lines)
        EXPECT_LE(strtod(line[5].c_str(), nullptr), strtod(line[6].c_str(), nullptr)) << line[2];
    // h is reached through g's tail call and is recorded as anonymous; f, g and h each run once
    // per call of f, twice in all.
    std::vector<Fields> h = linesOf(lines, "anonymous"), g = linesOf(lines, "g"), f = linesOf(lines, "f");
    ASSERT_EQ(h.size(), 2u);
    ASSERT_EQ(g.size(), 2u);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(h[0][7], "1");
    for (int i = 0; i < 2; ++i) {
        double total_h = strtod(h[i][6].c_str(), nullptr), total_g = strtod(g[i][6].c_str(), nullptr);
        double total_f = strtod(f[i][6].c_str(), nullptr), local_f = strtod(f[i][5].c_str(), nullptr);
        EXPECT_LE(total_h, total_g);
        // The next check leaves two clock costs of room, for the clock readings themselves.
        EXPECT_LT(total_g, total_f);
        // f's own time excludes its callees: g and the second busy call.
        EXPECT_LT(local_f + total_g, total_f + 2 * callCost);
    }
    // While paused the clocks stand: the frozen calls show only the clock's own cost.
    std::vector<Fields> frozen = linesOf(lines, "frozen");
    ASSERT_EQ(frozen.size(), 1u);
    // frozen and its busy call ran while paused, so no time went to callees and total equals
    // local.
    EXPECT_EQ(strtod(frozen[0][6].c_str(), nullptr), strtod(frozen[0][5].c_str(), nullptr));
    // Within 0.1% of one clock cost: the busy loop added nothing while paused.
    EXPECT_NEAR(strtod(frozen[0][6].c_str(), nullptr), callCost, callCost * 1e-3);
    // Pause and resume without a running profiler do nothing.
    EXPECT_EQ(run("profiler.pause() profiler.resume()"), "");
}

TEST_F(ProfilerTest, StopRestoresOsExitAndHooks)
{
    // debug.gethook gives the string 'external hook' for a hook set from C rather than from a Lua
    // function, which is what the coroutine check rules out.
    EXPECT_EQ(run(R"(
        local exit = os.exit
        local function mine() end
        debug.sethook(mine, "c")
        profiler.start("a.txt")
        assert(os.exit ~= exit)
        profiler.start("b.txt")
        co = coroutine.create(function() coroutine.yield() end)
        coroutine.resume(co)
        assert(profiler.stop())
        assert(os.exit == exit, "os.exit is back")
        assert(debug.gethook() == mine, "the earlier hook is back")
        assert(debug.gethook(co) ~= "external hook", "the coroutine is left without the profiler's hook")
        debug.sethook()
        -- A coroutine created while profiling without an earlier hook is left without any.
        profiler.start("c.txt")
        co2 = coroutine.create(function() coroutine.yield() end)
        coroutine.resume(co2)
        profiler.stop()
        assert(debug.gethook(co2) == nil and debug.gethook() == nil)
    )"), "");
}

TEST_F(ProfilerTest, AnOutputFileThatCannotBeCreatedInstallsNothing)
{
    // A directory that does not exist makes opening fail, and start must raise before it replaces
    // os.exit or sets a hook.
    EXPECT_EQ(run(R"(
        local exit = os.exit
        local ok, message = pcall(profiler.start, "no/such/dir/p_%s.txt")
        assert(not ok and message == "ScriptProfiler error: output file could not be opened!", message)
        assert(os.exit == exit and debug.gethook() == nil and profiler.stop() == false)
    )"), "");
    // A name without "%s" is never followed through a symbolic link.
    { std::ofstream target("target.txt"); target << "keep"; }
    // The link points to an existing file; start is expected to refuse it and leave the target's
    // text unchanged.
    ASSERT_EQ(symlink("target.txt", "link.txt"), 0);
    EXPECT_NE(run("profiler.start('link.txt')"), "");
    EXPECT_EQ(readFile("target.txt"), "keep");
    // Only the first "%s" is replaced and no other directive is read.
    EXPECT_EQ(run("profiler.start('p%d_%s_%s.txt') profiler.stop()"), "");
    bool found = false;
    for (const std::string& name : filesIn("."))
        found = found || isGeneratedName(name, "p%d_", "_%s.txt");
    EXPECT_TRUE(found);
}

TEST_F(ProfilerTest, TheSessionFinalizerClosesOnlyASession)
{
    // The finalizer is called with nothing, a number, a table and a file handle, before and during
    // a session; none of these end the running profiler, since stop still answers true.
    EXPECT_EQ(run(R"(
        local gc = debug.getregistry().__profiler_session_mt.__gc
        gc() gc(5) gc({}) gc(io.stdout)
        profiler.start("out.txt")
        gc(io.stdout)
        assert(profiler.stop())
    )"), "");
}

TEST_F(ProfilerTest, AFailedWriteIsReportedOnce)
{
    Streams streams = captured([&] {
        // Writes to /dev/full fail for lack of space, so every record write after start fails.
        EXPECT_EQ(run("profiler.start('/dev/full') for i = 1, 10 do tostring(i) end profiler.stop()"), "");
    });
    const std::string text = streams.out + streams.err;
    size_t first = text.find("ScriptProfiler error: writing the output file failed");
    ASSERT_NE(first, std::string::npos) << text;
    // Searching from one past the first message finds no second one in either stream.
    EXPECT_EQ(text.find("ScriptProfiler error", first + 1), std::string::npos) << text;
}

TEST_F(ProfilerTest, EachStateHasItsOwnProfilerAndFile)
{
    // A second state, with its own libraries and profiler module, runs beside the fixture's state.
    lua_State* other = luaL_newstate();
    luaL_openlibs(other);
    luaL_requiref(other, "profiler", luaopen_profiler, 1);
    lua_pop(other, 1);
    ASSERT_EQ(run("profiler.start('one.txt')"), "");
    ASSERT_EQ(luaL_dostring(other, "profiler.start('two.txt', 0) local function two() end two()"), LUA_OK);
    lua_close(other);  // closes its own file, with its open calls written
    EXPECT_EQ(run("local function one() end one() assert(profiler.stop())"), "");
    // Each file holds only its own state's records: two.txt has the call of two and one.txt the
    // call of one, each with its own first record.
    EXPECT_EQ(linesOf(dataLines("two.txt"), "two").size(), 1u);
    EXPECT_EQ(linesOf(dataLines("two.txt"), "profiler_init").size(), 1u);
    EXPECT_EQ(linesOf(dataLines("one.txt"), "one").size(), 1u);
    EXPECT_EQ(linesOf(dataLines("one.txt"), "profiler_init").size(), 1u);
}
