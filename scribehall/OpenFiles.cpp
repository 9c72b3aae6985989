/*
 * Keeps the log files the writer has open, keyed by log key, within a cap taken from the process's
 * open-file limit. Open closes the least recently written files until there is room; WriteLine
 * appends a line to the stdio buffer and records where it ends; FlushWritten and FlushAll push the
 * buffers out. Settle then counts lines and bytes as written or, after a failure, measures how
 * much reached the disk and counts the rest as lost. Each LogFile is shared by the table that owns
 * it, a doubly linked recency list from m_newest to m_oldest, and m_written, the files written
 * since the last flush. The unlocked stdio calls assume a single thread uses an OpenFiles at a
 * time.
 */
#include "scribehall/OpenFiles.h"

#include <errno.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Common/NGLog.h"
#include "Common/Threading/Mutex.h"

namespace {

const char* const kSource = "Data";
const time_t kReportInterval = 60;  // seconds between two error lines about one file

// Log files may use the process's open-file limit but for a reserve for the sockets, the console, the
// relay and the metrics server.
size_t openFileCap()
{
    const size_t kReserve = 64;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    size_t soft = static_cast<size_t>(limit.rlim_cur);
    // Example: a soft limit of 1024 gives 960 files; a limit of 100, too small to spare 64, gives
    // 50; a limit of 1 gives 1. An unreadable or unlimited limit gives 1 << 20.
    return soft > 2 * kReserve ? soft - kReserve : (soft / 2 > 0 ? soft / 2 : 1);
}

// The size of the file and whether its last byte ends a line (an empty file does).
uint64_t fileEnd(FILE* file, bool* endsLine)
{
    int fd = fileno(file);
    struct stat st;
    char last;
    if (fstat(fd, &st) != 0) {
        *endsLine = true;
        return 0;
    }
    *endsLine = st.st_size == 0 || pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
    return static_cast<uint64_t>(st.st_size);
}

StoreCounters::LostReason lostReason(int error)
{
    // Only ENOSPC, EDQUOT and EFBIG count as lack of space; every other error counts as a plain
    // write failure.
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? StoreCounters::kLostNoSpace
                                                                 : StoreCounters::kLostWriteFailed;
}

}  // namespace

OpenFiles::OpenFiles(StoreCounters& counters)
    : m_counters(counters), m_newest(nullptr), m_oldest(nullptr), m_maxOpenFiles(openFileCap())
{
}

OpenFiles::~OpenFiles()
{
    CloseAll();
}

void OpenFiles::RefreshCap()
{
    // Re-reads the limit. If the cap is now lower, the files open beyond it are closed at the next
    // Open, whose loop closes as many as it takes.
    m_maxOpenFiles = openFileCap();
}

OpenFiles::LogFile* OpenFiles::Find(const String& logKey)
{
    FileTable::iterator found = m_files.find(logKey);
    return found != m_files.end() ? &found->second : nullptr;
}

OpenFiles::LogFile* OpenFiles::Open(int logType, const String& logKey, const String& path)
{
    time_t now = UNIXTIME.load();
    // Closes files from the least recently written end until the table is below the cap; the loop
    // also stops once nothing is left to close.
    while (m_files.size() >= m_maxOpenFiles && CloseOldestFile()) {
    }
    FILE* file = OpenForAppend(path);
    if (file == nullptr) {
        m_counters.Count(m_counters.fileWriteErrors);
        // Every line of the log tries again; one report a minute is enough.
        time_t& lastReport = m_openFailures[logKey];
        if (lastReport == 0 || now - lastReport >= kReportInterval) {
            Guard<Mutex> guard(sLog.mutex);
            printf("create file %s field\n", path.c_str());
            lastReport = now;
        }
        return nullptr;
    }
    // The emptiness test skips the lookup on the common path, where no open has failed.
    if (!m_openFailures.empty())
        m_openFailures.erase(logKey);

    std::pair<FileTable::iterator, bool> added = m_files.emplace(logKey, LogFile());
    LogFile& logFile = added.first->second;
    logFile.file = file;
    logFile.path = path;
    // Points at the table's own key string, which CloseOldestFile uses to erase the entry; the
    // pointer stays valid only while the entry does not move within the table.
    logFile.key = &added.first->first;
    logFile.newer = nullptr;
    logFile.older = nullptr;
    // The file joins m_written only when its first line is written.
    logFile.writtenSlot = kNotWritten;
    logFile.lastReport = 0;
    logFile.unreported = 0;
    logFile.type = logType;
    // A file whose last line was torn (a process killed while writing it, a disk that filled up) gets
    // the line break it lacks before the next line.
    bool endsLine = true;
    // settledSize starts at the file's current size, and Settle measures what later writes added
    // against it.
    logFile.settledSize = fileEnd(file, &endsLine);
    logFile.pendingBytes = 0;
    logFile.needsLineBreak = !endsLine;
    // Linked in as the newest, so that it is not the one closed to make room before its first line.
    LinkNewest(logFile);
    m_counters.openFiles.store(m_files.size(), std::memory_order_relaxed);
    return &logFile;
}

void OpenFiles::WriteLine(LogFile& logFile, const char* text, size_t length)
{
    // Registers the file for the next FlushWritten and moves it to the newest end of the recency
    // list before anything is written.
    MarkWritten(logFile);
    FILE* file = logFile.file;
    bool written = true;
    if (logFile.needsLineBreak) {
        logFile.needsLineBreak = false;
        written = putc_unlocked('\n', file) != EOF;
        ++logFile.pendingBytes;
    }
    // pendingEnds holds each pending line's end as a byte offset past settledSize, newline
    // included. Example: a repaired break plus a 5-byte line give pendingBytes 1 + 6 = 7 and ends
    // [7]; a 3-byte line next gives [7, 11].
    logFile.pendingBytes += length + 1;
    logFile.pendingEnds.push_back(static_cast<uint32_t>(logFile.pendingBytes));
    // On any failure errno is taken first, before other calls can change it, and Settle works out
    // at once what reached the file.
    if (!written || fwrite_unlocked(text, 1, length, file) != length ||
        putc_unlocked('\n', file) == EOF) {
        int error = errno;
        m_counters.Count(m_counters.fileWriteErrors);
        ReportFileError(logFile, "Write", error);
        Settle(logFile, false, error);
    }
}

FILE* OpenFiles::OpenForAppend(const String& path)
{
    FILE* file;
    // Readable too, for the look at the last byte.
    while ((file = fopen(path.c_str(), "a+")) == nullptr && (errno == EMFILE || errno == ENFILE)) {
        if (!CloseOldestFile())
            return nullptr;
    }
    return file;
}

void OpenFiles::MarkWritten(LogFile& logFile)
{
    if (logFile.writtenSlot == kNotWritten) {
        // The slot is the file's index in m_written, so CloseOldestFile can remove it in constant
        // time.
        logFile.writtenSlot = m_written.size();
        m_written.push_back(&logFile);
    }
    if (m_newest == &logFile)
        return;
    Unlink(logFile);
    LinkNewest(logFile);
}

void OpenFiles::LinkNewest(LogFile& logFile)
{
    logFile.older = m_newest;
    if (m_newest != nullptr)
        m_newest->newer = &logFile;
    m_newest = &logFile;
    if (m_oldest == nullptr)
        m_oldest = &logFile;
}

void OpenFiles::Unlink(LogFile& logFile)
{
    // Either neighbour may be missing: a file with no newer neighbour is the head and one with no
    // older neighbour is the tail. The else tests keep an unlinked file from resetting the list
    // ends.
    if (logFile.newer != nullptr)
        logFile.newer->older = logFile.older;
    else if (m_newest == &logFile)
        m_newest = logFile.older;
    if (logFile.older != nullptr)
        logFile.older->newer = logFile.newer;
    else if (m_oldest == &logFile)
        m_oldest = logFile.newer;
    logFile.newer = nullptr;
    logFile.older = nullptr;
}

bool OpenFiles::CloseOldestFile()
{
    LogFile* oldest = m_oldest;
    if (oldest == nullptr)
        return false;
    Unlink(*oldest);
    // Swap removal: the last entry of m_written takes the closed file's slot. When the closed file
    // is itself the last entry, it is written over itself and then popped.
    if (oldest->writtenSlot != kNotWritten) {
        LogFile* last = m_written.back();
        m_written[oldest->writtenSlot] = last;
        last->writtenSlot = oldest->writtenSlot;
        m_written.pop_back();
    }
    // CloseFile flushes any pending lines first. The key is read for the erase while the entry
    // that holds it still exists.
    CloseFile(*oldest);
    m_files.erase(m_files.find(*oldest->key));
    m_counters.openFiles.store(m_files.size(), std::memory_order_relaxed);
    return true;
}

void OpenFiles::FlushAll()
{
    for (FileTable::iterator it = m_files.begin(); it != m_files.end();) {
        LogFile& logFile = it->second;
        // Every file is flushed here, so each written-list slot is cleared and the list is emptied
        // after the loop.
        logFile.writtenSlot = kNotWritten;
        FlushFile(logFile);
        struct stat st;
        // A link count of 0 means no path names this file any more. Closing it makes the next line
        // open the path afresh instead of writing into the removed file.
        if (fstat(fileno(logFile.file), &st) == 0 && st.st_nlink == 0) {
            sLog.Error(kSource, "Log file %s was removed while open: its next line creates it again.",
                       logFile.path.c_str());
            Unlink(logFile);
            CloseFile(logFile);
            it = m_files.erase(it);
            continue;
        }
        ++it;
    }
    m_written.clear();
    m_counters.openFiles.store(m_files.size(), std::memory_order_relaxed);
}

void OpenFiles::FlushWritten()
{
    // Visits only the files written since the last flush, not the whole table.
    for (LogFile* logFile : m_written) {
        logFile->writtenSlot = kNotWritten;
        FlushFile(*logFile);
    }
    m_written.clear();
}

bool OpenFiles::FlushFile(LogFile& logFile)
{
    if (fflush(logFile.file) == 0) {
        Settle(logFile, true, 0);
        return true;
    }
    int error = errno;
    m_counters.Count(m_counters.fileWriteErrors);
    ReportFileError(logFile, "Flush", error);
    Settle(logFile, false, error);
    return false;
}

void OpenFiles::Settle(LogFile& logFile, bool ok, int error)
{
    size_t lines = logFile.pendingEnds.size();
    uint64_t bytes = logFile.pendingBytes;
    if (!ok) {
        // Whatever of the buffer reached the file is there; the rest is discarded, so that a later
        // write cannot glue its remains to the next line.
        bool endsLine = true;
        uint64_t size = fileEnd(logFile.file, &endsLine);
        // Example: with settledSize 100, ends [7, 11] and a file of 108 bytes after the failure, 8
        // bytes landed. upper_bound then counts the one line ending at or before byte 8 as written
        // and the other as lost.
        uint64_t landed = size > logFile.settledSize ? size - logFile.settledSize : 0;
        bytes = landed < bytes ? landed : bytes;
        lines = static_cast<size_t>(std::upper_bound(logFile.pendingEnds.begin(), logFile.pendingEnds.end(),
                                                     static_cast<uint32_t>(bytes)) -
                                    logFile.pendingEnds.begin());
        // __fpurge drops whatever stdio still buffers, and clearerr resets the stream's error
        // flag, so the stream can be written again.
        __fpurge(logFile.file);
        clearerr(logFile.file);
        logFile.settledSize = size;
        // If the failure left a partial line, the next WriteLine first adds the line break it
        // lacks.
        logFile.needsLineBreak = !endsLine;
        m_counters.Count(m_counters.linesLost[lostReason(error)], logFile.pendingEnds.size() - lines);
    } else {
        logFile.settledSize += bytes;
    }
    // Lines are counted per type; the bytes of a repaired line break count with them.
    m_counters.Count(m_counters.linesWritten[logFile.type], lines);
    m_counters.Count(m_counters.bytesWritten, bytes);
    logFile.pendingBytes = 0;
    logFile.pendingEnds.clear();
}

void OpenFiles::CloseAll()
{
    for (FileTable::value_type& entry : m_files)
        CloseFile(entry.second);
    m_files.clear();
    m_newest = nullptr;
    m_oldest = nullptr;
    m_written.clear();
    // Clearing the failure times makes the next failed open of any log be reported at once.
    m_openFailures.clear();
    m_counters.openFiles.store(0, std::memory_order_relaxed);
}

void OpenFiles::CloseFile(LogFile& logFile)
{
    // Written out first, so that a failure can still be measured against the open file.
    if (!logFile.pendingEnds.empty() || logFile.pendingBytes != 0)
        FlushFile(logFile);
    if (fclose(logFile.file) != 0) {
        m_counters.Count(m_counters.fileWriteErrors);
        ReportFileError(logFile, "Close", errno);
    }
    logFile.file = nullptr;
}

void OpenFiles::ReportFileError(LogFile& logFile, const char* what, int error)
{
    time_t now = UNIXTIME.load();
    // Within a minute of the last report a failure is only counted; the next report says how many
    // were held back.
    if (logFile.lastReport != 0 && now - logFile.lastReport < kReportInterval) {
        ++logFile.unreported;
        return;
    }
    char text[128];
    // This is the GNU strerror_r, which returns the message pointer; that may be a static string
    // rather than text.
    const char* reason = strerror_r(error, text, sizeof(text));
    if (logFile.unreported != 0)
        sLog.Error(kSource, "%s of log file %s failed: %s (%u more failures since the last report).", what,
                   logFile.path.c_str(), reason, logFile.unreported);
    else
        sLog.Error(kSource, "%s of log file %s failed: %s.", what, logFile.path.c_str(), reason);
    logFile.lastReport = now;
    logFile.unreported = 0;
}
