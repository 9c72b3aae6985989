/*
 * Keeps the call stack, clocks and output file of one profiling session. The Lua hook brackets
 * each event with beginEvent and endEvent, and passes the adjusted time to enter on a call or to
 * leave on a return; pause and resume freeze that time. enter pushes a record holding a shortened
 * name and an interned file name. leave pops the matching records and writes one tab-separated
 * line per call through a 4096-byte buffer. open must come before any event; close ends every open
 * call, closes the file and frees the storage.
 */
#include "Common/Profiler/profiler_core.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "Common/LuaHelper.h"
#include "Common/Memory/MemJeAlloc.h"
#include "Common/Profiler/profiler_clock.h"

namespace {

const size_t kLineCapacity = 4096;
const size_t kFirstRecordCapacity = 64;
const size_t kFirstSourceCapacity = 64;
const int kNameAttempts = 100;
const char kStringSource[] = "(string)";
const char kDefaultOutput[] = "sprof_%s.txt";

// A 64-bit hash that xors in each byte and then multiplies by a fixed constant. It only picks the
// starting slot in the source table; equal texts are still confirmed with strcmp.
uint64_t hashText(const char* text)
{
    uint64_t h = 14695981039346656037ull;
    for (; *text != '\0'; ++text)
        h = (h ^ static_cast<unsigned char>(*text)) * 1099511628211ull;
    return h;
}

// Six letters or digits for a file name; the clock and the process stand in when no entropy is at hand.
void randomWord(char* word, size_t length)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[16];
    // getentropy supplies at most 16 bytes. For longer words, or when the call fails, a linear
    // congruential sequence seeded from the clock and the process id fills all 16 bytes, and
    // longer words reuse them cyclically.
    if (length > sizeof(bytes) || getentropy(bytes, length) != 0) {
        uint64_t mix = static_cast<uint64_t>(prof_clock_now()) * 6364136223846793005ull + getpid();
        for (size_t i = 0; i < sizeof(bytes); ++i, mix = mix * 6364136223846793005ull + 1442695040888963407ull)
            bytes[i] = static_cast<unsigned char>(mix >> 56);
    }
    for (size_t i = 0; i < length; ++i)
        word[i] = letters[bytes[i % sizeof(bytes)] % (sizeof(letters) - 1)];
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------------

void ProfilerText::assign(const char* text, size_t textLength)
{
    length = textLength;
    size_t keep = kept();
    // Only the last kept bytes of the text are stored, right-aligned at the end of tail, while
    // length still records the full size.
    memcpy(tail + kProfilerNameTail - keep, text + textLength - keep, keep);
}

void ProfilerText::assign(const char* prefix, size_t prefixLength, const ProfilerText& rest)
{
    // The last bytes of prefix + rest are the last bytes of prefix + the kept part of rest.
    assign(prefix, prefixLength);
    size_t n = rest.kept();
    // When the kept part of rest fills the whole tail, none of prefix survives. Otherwise prefix's
    // bytes shift left by n to make room for rest's bytes at the end.
    if (n >= kProfilerNameTail) {
        memcpy(tail, rest.tail, kProfilerNameTail);
    } else {
        memmove(tail, tail + n, kProfilerNameTail - n);
        memcpy(tail + kProfilerNameTail - n, rest.keptStart(), n);
    }
    length = prefixLength + rest.length;
}

// ---------------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------------

int ProfilerCore::openOutput(const char* name)
{
    const char* pattern = name != nullptr ? name : kDefaultOutput;
    const char* hole = strstr(pattern, "%s");
    // Replacing "%s" with "file" plus six random characters adds 8 bytes, so this check keeps the
    // generated path and its terminator within PATH_MAX.
    if (strlen(pattern) + 8 >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Without a hole, the exact name is opened and any existing file is truncated; O_NOFOLLOW
    // refuses a final symbolic link.
    if (hole == nullptr)
        return ::open(pattern, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);

    char path[PATH_MAX];
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char word[11] = "file";
        randomWord(word + 4, 6);
        // Only the first "%s" is replaced, so "sprof_%s.txt" gives a name like
        // "sprof_fileQ3xk9a.txt".
        snprintf(path, sizeof(path), "%.*s%s%s", static_cast<int>(hole - pattern), pattern, word, hole + 2);
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL fails on an existing name, and only that failure leads to another random name, up
        // to kNameAttempts tries.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void ProfilerCore::open(int fd, int32_t interval)
{
    m_fd = fd;
    m_writeFailed = false;
    m_line = static_cast<char*>(OALLOC(kLineCapacity));
    m_lineUsed = 0;
    // Clamped again so that m_interval + 1 in popAndWrite neither overflows nor becomes zero.
    m_interval = interval < 0 ? 0 : interval > kProfilerMaxInterval ? kProfilerMaxInterval : interval;
    m_intervalProgress = 0;
    m_stackLevel = 0;
    m_records = nullptr;
    m_recordCapacity = 0;
    m_sourceCapacity = kFirstSourceCapacity;
    m_sources = static_cast<Source*>(OALLOC(m_sourceCapacity * sizeof(Source)));
    memset(m_sources, 0, m_sourceCapacity * sizeof(Source));
    m_sourceCount = 0;
    m_excluded = 0;
    m_eventStart = 0;
    m_pausedAt = 0;
    m_paused = false;

    ProfilerMark mark;
    prof_start_timer(&mark);
    m_functionCallTime = prof_get_seconds(&mark);

    char header[160];
    int n = snprintf(header, sizeof(header),
                     "stack_level\tfile_defined\tfunction_name\tline_defined\tcurrent_line\tlocal_time\ttotal_time\t%e\n",
                     m_functionCallTime);
    put(header, static_cast<size_t>(n));
    flushLine();
}

void ProfilerCore::close()
{
    // A negative m_fd marks a closed core, so a repeated close returns at once. Otherwise every
    // open call is written, ending at the adjusted time now, or at the pause moment while paused.
    if (m_fd < 0)
        return;
    leaveAll(m_paused ? m_pausedAt - m_excluded : prof_clock_now() - m_excluded);
    ::close(m_fd);
    m_fd = -1;
    for (size_t i = 0; i < m_sourceCapacity; ++i)
        OFREE(m_sources[i].text);
    OFREE(m_sources);
    OFREE(m_records);
    OFREE(m_line);
    m_sources = nullptr;
    m_records = nullptr;
    m_line = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------------------------------

int64_t ProfilerCore::beginEvent()
{
    m_eventStart = prof_clock_now();
    // Event time leaves out the profiler's own hook work and paused spans. For example, after two
    // earlier events of 300 ns each, a clock reading of 10,000 ns yields 9,400. While paused, the
    // time stays frozen at the pause moment.
    return (m_paused ? m_pausedAt : m_eventStart) - m_excluded;
}

void ProfilerCore::endEvent()
{
    // While paused nothing is added, since resume excludes the whole paused span at once.
    if (!m_paused)
        m_excluded += prof_clock_now() - m_eventStart;
}

void ProfilerCore::pause()
{
    if (!m_paused) {
        m_pausedAt = prof_clock_now();
        m_paused = true;
    }
}

void ProfilerCore::resume()
{
    if (m_paused) {
        m_excluded += prof_clock_now() - m_pausedAt;
        m_paused = false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Calls and returns
// ---------------------------------------------------------------------------------------------------

ProfilerRecord& ProfilerCore::push()
{
    if (static_cast<size_t>(m_stackLevel) == m_recordCapacity) {
        // Capacity goes 0, 64, 128, 256 and so on. The reallocation can move m_records, so
        // references into it do not survive a push.
        m_recordCapacity = m_recordCapacity == 0 ? kFirstRecordCapacity : m_recordCapacity * 2;
        m_records = static_cast<ProfilerRecord*>(OREALLOC(m_records, m_recordCapacity * sizeof(ProfilerRecord)));
    }
    return m_records[m_stackLevel++];
}

void ProfilerCore::enter(int64_t now, const ProfilerCall& call)
{
    static const ProfilerText topLevel = [] {
        ProfilerText text;
        text.assign("top level", 9);
        return text;
    }();
    const ProfilerText* callerName = &topLevel;
    if (m_stackLevel > 0) {
        ProfilerRecord& caller = m_records[m_stackLevel - 1];
        caller.localTime += now - caller.localMark;
        callerName = &caller.functionName;
    }

    // The name is built before push because callerName may point into m_records, which push can
    // move.
    ProfilerText name;
    if (call.name != nullptr) {
        name.assign(call.name, strlen(call.name));
    } else if (strcmp(call.source, "=[C]") == 0) {
        static const char calledFrom[] = "called from ";
        name.assign(calledFrom, sizeof(calledFrom) - 1, *callerName);
    } else if (call.tailCall) {
        name.assign("anonymous", 9);
    } else {
        ProfilerText line;
        char digits[32];
        line.assign(digits, static_cast<size_t>(snprintf(digits, sizeof(digits), ":%ld",
                                                         static_cast<long>(call.lineDefined))));
        name.assign(call.source, strlen(call.source), line);
    }
    const char* file = call.source[0] == '@' ? internSource(call.source) : kStringSource;

    ProfilerRecord& record = push();
    record.localMark = now;
    record.totalMark = now;
    record.localTime = 0;
    record.function = call.function;
    record.thread = call.thread;
    record.fileDefined = file;
    record.functionName = name;
    record.lineDefined = call.lineDefined;
    record.currentLine = call.currentLine;
    record.tailCall = call.tailCall;
}

bool ProfilerCore::leave(int64_t now, const void* function, const void* thread)
{
    int32_t match = m_stackLevel - 1;
    // Searches from the top for the same function on the same thread. A return with no match, such
    // as one from a call made before the start, changes nothing.
    while (match >= 0 && (m_records[match].function != function || m_records[match].thread != thread))
        --match;
    if (match < 0)
        return false;
    if (match < m_stackLevel - 1) {
        // Frames an error unwound: dropped unwritten; the matched call's local clock restarts now.
        m_stackLevel = match + 1;
        m_records[match].localMark = now;
    }
    // A tail call's return also ends the calls it replaced.
    for (;;) {
        // Example: f tail-calls g, leaving [f, g] with g flagged. The return that matches g pops g
        // and, because g was a tail call, pops f as well.
        bool tailCall = m_records[m_stackLevel - 1].tailCall;
        popAndWrite(now);
        if (!tailCall || m_stackLevel == 0)
            return true;
    }
}

void ProfilerCore::leaveAll(int64_t now)
{
    while (m_stackLevel > 0)
        popAndWrite(now);
}

void ProfilerCore::popAndWrite(int64_t now)
{
    // The line is written after the decrement, so its stack level is the depth of the caller, 0
    // for an outermost call.
    ProfilerRecord& record = m_records[--m_stackLevel];
    record.localTime += now - record.localMark;
    if (m_intervalProgress == 0)
        writeLine(record, now - record.totalMark);
    // With interval 2 the progress runs 0, 1, 2, 0 and so on, so the 1st, 4th and 7th returns are
    // written: every (interval + 1)-th one.
    m_intervalProgress = (m_intervalProgress + 1) % (m_interval + 1);
    // The caller's local clock restarts now, so its local time leaves out the callee it waited
    // for.
    if (m_stackLevel > 0)
        m_records[m_stackLevel - 1].localMark = now;
}

const char* ProfilerCore::internSource(const char* source)
{
    uint64_t hash = hashText(source);
    size_t mask = m_sourceCapacity - 1;
    size_t slot = hash & mask;
    for (; m_sources[slot].text != nullptr; slot = (slot + 1) & mask)
        if (m_sources[slot].hash == hash && strcmp(m_sources[slot].text, source) == 0)
            return m_sources[slot].text;

    // The table grows before it would pass half full, which always leaves an empty slot so probing
    // ends. With 32 of 64 slots used, the 33rd source doubles the capacity to 128.
    if ((m_sourceCount + 1) * 2 > m_sourceCapacity) {
        Source* old = m_sources;
        size_t oldCapacity = m_sourceCapacity;
        m_sourceCapacity *= 2;
        m_sources = static_cast<Source*>(OALLOC(m_sourceCapacity * sizeof(Source)));
        memset(m_sources, 0, m_sourceCapacity * sizeof(Source));
        mask = m_sourceCapacity - 1;
        for (size_t i = 0; i < oldCapacity; ++i) {
            if (old[i].text == nullptr)
                continue;
            size_t s = old[i].hash & mask;
            while (m_sources[s].text != nullptr)
                s = (s + 1) & mask;
            m_sources[s] = old[i];
        }
        OFREE(old);
        // The free slot found earlier belongs to the old table, so it is searched for again under
        // the new mask.
        for (slot = hash & mask; m_sources[slot].text != nullptr; slot = (slot + 1) & mask) {
        }
    }
    size_t length = strlen(source);
    char* text = static_cast<char*>(OALLOC(length + 1));
    memcpy(text, source, length + 1);
    m_sources[slot] = Source{hash, text};
    ++m_sourceCount;
    return text;
}

// ---------------------------------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------------------------------

void ProfilerCore::writeLine(const ProfilerRecord& record, int64_t totalTime)
{
    char field[128];
    put(field, static_cast<size_t>(snprintf(field, sizeof(field), "%d\t", m_stackLevel)));
    putClean(record.fileDefined, strlen(record.fileDefined));
    put("\t", 1);
    const ProfilerText& name = record.functionName;
    const bool shortened = name.length > kProfilerNameTail;
    if (shortened)
        put("\"", 1);
    putClean(name.keptStart(), name.kept());
    if (shortened)
        put("\"", 1);
    int n = snprintf(field, sizeof(field), "\t%d\t%d\t%e\t%e\t%d\n", static_cast<int>(record.lineDefined),
                     static_cast<int>(record.currentLine), record.localTime * 1e-9 + m_functionCallTime,
                     totalTime * 1e-9 + m_functionCallTime, record.tailCall ? 1 : 0);
    put(field, static_cast<size_t>(n));
    flushLine();
}

void ProfilerCore::put(const char* text, size_t length)
{
    while (length > 0) {
        if (m_lineUsed == kLineCapacity)
            flushLine();
        size_t n = kLineCapacity - m_lineUsed;
        if (n > length)
            n = length;
        memcpy(m_line + m_lineUsed, text, n);
        m_lineUsed += n;
        text += n;
        length -= n;
    }
}

void ProfilerCore::putClean(const char* text, size_t length)
{
    while (length > 0) {
        if (m_lineUsed == kLineCapacity)
            flushLine();
        size_t n = kLineCapacity - m_lineUsed;
        if (n > length)
            n = length;
        for (size_t i = 0; i < n; ++i)
            m_line[m_lineUsed + i] = text[i] == '\n' || text[i] == '|' ? ' ' : text[i];
        m_lineUsed += n;
        text += n;
        length -= n;
    }
}

void ProfilerCore::flushLine()
{
    const char* data = m_line;
    size_t left = m_lineUsed;
    // The buffer is emptied before writing, so if a write fails its contents are dropped rather
    // than retried.
    m_lineUsed = 0;
    while (left > 0 && !m_writeFailed) {
        ssize_t n = write(m_fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            LuaHelper::printError(nullptr, "ScriptProfiler error: writing the output file failed: %s",
                                  n < 0 ? strerror(errno) : "nothing written");
            // After the first failure the error is reported once, and every later flush writes
            // nothing.
            m_writeFailed = true;
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}
