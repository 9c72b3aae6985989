#pragma once
// The profiler core: the stack of active calls of one profiled Lua state, their clocks, and the output
// file with one line per reported return.
//
// Calls and returns. The binding's hook tells the core about every call (enter) and return (leave) of
// the state and its coroutines. Each record keeps the identity of its call (the function and the
// thread it runs on), because Lua sends no return event for frames that an error unwinds: a return is
// matched to the topmost record of its identity, the stale records above it are dropped unwritten,
// and a return with no match (a frame entered before the start, or dropped earlier) is ignored. So
// levels and names stay right and the stack stays bounded after caught errors. A coroutine's frames
// still open when its resume returns (it yielded or failed) are stale in the same way: calls that
// complete between a resume and the next yield are written, frames that span a yield are not.
//
// Time. All clocks read one profiler time: the monotonic clock minus the time spent inside the hook
// and minus paused time. A record keeps its entry time (its total runs from there) and, while it is
// on top, the time its local clock last started; entering a callee adds the elapsed local time once,
// and every pop restarts the local clock of the new top. Pausing freezes the profiler time, so no
// interval is ever counted twice, whatever the mix of tail calls and pauses.
//
// Texts. Records own their texts: a name keeps its length and last 40 bytes (all that is ever
// written), a file source is interned in a table the core owns until close. Nothing points into Lua
// strings, which a collected coroutine may take with it.
//
// Output. The header line at open, then per written return
//     "%d\t%s\t%s\t%d\t%d\t%e\t%e\t%d\n"
// (level after the return, source, name, line defined, caller's line, local and total seconds,
// tail-call flag), every (interval + 1)-th return starting with the first. Each line goes out with
// one write; a failed write is reported once and later lines are dropped.
//
// Memory: the record stack, the texts and the output buffer come from the tagged allocator and are
// released by close(). A core lives inside a Lua userdata: it has no constructor or destructor, open()
// and close() bracket its life. One thread (the one running the profiled state) uses it.

#include <stddef.h>
#include <stdint.h>

const size_t kProfilerNameTail = 40;
const int32_t kProfilerMaxInterval = INT32_MAX - 1;

// A text of any length of which only the last kProfilerNameTail bytes are kept.
struct ProfilerText {
    size_t length;  // of the whole text
    char tail[kProfilerNameTail];

    void assign(const char* text, size_t textLength);
    // The text `prefix` + `rest`.
    void assign(const char* prefix, size_t prefixLength, const ProfilerText& rest);
    size_t kept() const { return length < kProfilerNameTail ? length : kProfilerNameTail; }
    const char* keptStart() const { return tail + (kProfilerNameTail - kept()); }
};

// What the hook learned about one call.
struct ProfilerCall {
    const void* function;  // identity: the function value and its thread
    const void* thread;
    const char* name;      // as Lua gives it, or null
    const char* source;    // the function's source as Lua reports it
    int64_t lineDefined;
    int64_t currentLine;   // the caller's line, -1 when not available
    bool tailCall;
};

struct ProfilerRecord {
    int64_t localMark;  // profiler time at which the local clock last started (valid on top)
    int64_t totalMark;  // profiler time of the entry
    int64_t localTime;  // nanoseconds
    const void* function;
    const void* thread;
    const char* fileDefined;  // interned "@..." source or "(string)"
    ProfilerText functionName;
    int64_t lineDefined;
    int64_t currentLine;
    bool tailCall;
};

struct ProfilerCore {
    // Takes over `fd`, measures the clock's own cost and writes the header line.
    void open(int fd, int32_t interval);
    // Writes the lines of all open calls, closes the file and frees everything. Harmless when closed.
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Bracket of one hook event: the profiler time of the event, then the end of the hook's own time.
    int64_t beginEvent();
    void endEvent();

    void enter(int64_t now, const ProfilerCall& call);
    // A return of (function, thread): false when no record matches.
    bool leave(int64_t now, const void* function, const void* thread);
    // Pops and writes every record, top first.
    void leaveAll(int64_t now);

    // Freeze and restart the clocks of all open calls; repeated calls do nothing.
    void pause();
    void resume();

    int32_t stackLevel() const { return m_stackLevel; }

    // Creates the output file. A name with "%s" (the first one only is substituted; the default is
    // "sprof_%s.txt") gets a generated word and is created exclusively, retrying on a clash; any
    // other name is created or truncated, without following a symbolic link. Returns the descriptor
    // or -1.
    static int openOutput(const char* name);

private:
    struct Source {
        uint64_t hash;
        char* text;  // null: empty slot
    };

    ProfilerRecord& push();
    void popAndWrite(int64_t now);
    void writeLine(const ProfilerRecord& record, int64_t totalTime);
    const char* internSource(const char* source);
    void put(const char* text, size_t length);
    void putClean(const char* text, size_t length);  // line feeds and '|' become spaces
    void flushLine();

    int m_fd = -1;  // -1 until open and after close
    bool m_writeFailed;
    char* m_line;  // the line being built
    size_t m_lineUsed;
    double m_functionCallTime;
    int32_t m_interval;
    int32_t m_intervalProgress;

    int32_t m_stackLevel;
    ProfilerRecord* m_records;  // m_records[m_stackLevel - 1] is the top
    size_t m_recordCapacity;

    Source* m_sources;  // open addressing, power-of-two capacity, at most half full
    size_t m_sourceCapacity;
    size_t m_sourceCount;

    int64_t m_excluded;  // hook and paused time, subtracted from the clock
    int64_t m_eventStart;
    int64_t m_pausedAt;
    bool m_paused;
};
