#pragma once
// The log store's open files: one per log key, kept open from its first line until the store closes
// them all (at local midnight), under a cap below the process's open-file limit (64 below it). Past the
// cap the least recently written file is closed, and its next line opens it again; a file that cannot
// be opened for want of a descriptor gets one the same way.
//
// Each file counts its lines as written only once their bytes reached the file (when its buffer was
// written out); after a failed or short write the file's size tells which of the lines waiting in its
// buffer got there whole, the rest is discarded and counted lost by reason, and the next line starts on
// a line of its own. Failures are reported as error lines, at most once a minute for each file.
//
// Threads: the log store's writer thread only; the counters it updates may be read by any thread.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "Common/Memory/MemSTLAlloc.h"
#include "scribehall/StoreCounters.h"

class OpenFiles {
public:
    // One open log file, its place in the order of writing and the state of its error reports.
    struct LogFile {
        FILE* file;
        String path;
        const String* key;    // its key in the table
        LogFile* newer;       // neighbours in the order of the last write (most recent first)
        LogFile* older;
        size_t writtenSlot;   // its place in the files written this pass, kNotWritten when none
        time_t lastReport;    // UNIXTIME of the last error line about this file, 0 for none
        uint32_t unreported;  // failures since that line
        int type;             // the log type of its lines
        uint64_t settledSize; // the file's size when its buffer was last written out (or found failed)
        uint64_t pendingBytes;                    // handed to the buffer since then
        Orvo::vector<uint32_t>::type pendingEnds; // the end of each line since then, within pendingBytes
        bool needsLineBreak;  // a failed write may have left a torn line at the end of the file
    };
    static const size_t kNotWritten = static_cast<size_t>(-1);

    explicit OpenFiles(StoreCounters& counters);
    ~OpenFiles();  // CloseAll
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // Takes the cap from the process's open-file limit again.
    void RefreshCap();
    bool Empty() const { return m_files.empty(); }
    // The open file of `logKey`, or null.
    LogFile* Find(const String& logKey);
    // Opens `path` for appending as the file of `logKey` with lines of type `logType`, closing older
    // files first when the cap or the descriptors are reached. Null when it cannot be opened (counted;
    // "create file <path> field" printed at most once a minute for each log).
    LogFile* Open(int logType, const String& logKey, const String& path);
    // Appends one line (`text` and a newline) to `logFile`; a failure is counted, reported and settled.
    void WriteLine(LogFile& logFile, const char* text, size_t length);

    // Writes out every open file; a file removed while open is reported and closed, so that its next
    // line creates it again.
    void FlushAll();
    // Writes out the files written since the last flush.
    void FlushWritten();
    // Closes and forgets every open file.
    void CloseAll();

private:
    typedef Orvo::unordered_map<String, LogFile>::type FileTable;

    // An error line about `logFile` ("<what> of log file <path> failed: <errno text>."), unless one was
    // written for it less than a minute ago.
    void ReportFileError(LogFile& logFile, const char* what, int error);
    // Closes one file; a failure is reported. The caller forgets it.
    void CloseFile(LogFile& logFile);
    // Writes out the buffer of one file; false (counted, reported) when that failed.
    bool FlushFile(LogFile& logFile);
    // After a write, flush or close of `logFile`: `ok` counts its waiting lines as written; otherwise
    // (errno `error`) the lines that reached the file are counted written, the others lost, and the
    // buffer is discarded.
    void Settle(LogFile& logFile, bool ok, int error);
    // Closes and forgets the least recently written file; false when none is open.
    bool CloseOldestFile();
    // Opens `path` for appending; when the descriptors are used up, older files are closed first.
    FILE* OpenForAppend(const String& path);
    // Puts `logFile` first in the order of writing and among the files written this pass.
    void MarkWritten(LogFile& logFile);
    // Puts an unlinked `logFile` first in the order of writing.
    void LinkNewest(LogFile& logFile);
    void Unlink(LogFile& logFile);

    StoreCounters& m_counters;
    FileTable m_files;  // log key -> open file, since the last midnight close
    LogFile* m_newest;  // the order of writing of m_files
    LogFile* m_oldest;
    Orvo::vector<LogFile*>::type m_written;  // files written since the last flush
    size_t m_maxOpenFiles;  // the cap on open files, from the open-file limit
    Orvo::unordered_map<String, time_t>::type m_openFailures;  // log key -> last "create file" report
};
