#pragma once
// The log store: turns received log datagrams into lines of daily text files.
//
// The datagram's rules are parseDatagram's (scribehall/Datagram.h). Types 0, 1 and 2 select the roots
// "LogPath"/"Platform", "Gmt" and "Tmp" (the last may be empty); a line goes to
// root/YYYYMM/name_YYYYMMDD.log, dated by the local date when its file is opened, and is stored as the
// text followed by a newline. The command datagram ">1" (LOGCMD_FLUSH) writes out every open file.
// Every datagram of 1 to 65535 bytes is also handed to the relay (RelayLogMgr), valid or not. Dropped
// datagrams are counted by reason (Counters); names too long to form a file name are also reported, at
// most once a minute for each name; the other drops are silent.
//
// Hand-over: the receive loop (main thread) copies each datagram into the block it is filling (PushData)
// and queues the block when it is full or when ENet has nothing more ready (FlushReceived). A block of
// the tagged allocator holds records one after the other, each the datagram's length (kRecordHeader
// bytes, native order) and its bytes, and a zero length after the last; the store frees it. The writer
// reads each datagram up to its first NUL. Handing over blocks instead of one buffer per datagram keeps
// the allocator's work, and the two threads' meetings in it, to one per block.
//
// Threads: the receive loop calls only PushData and FlushReceived; everything else runs on the writer
// thread (DataRunnable), which owns the open files, the roots and the counts, and so takes no lock for
// them. LoadRoots runs on the main thread before the writer starts. Counters may be read by any thread.
//
// Open files (OpenFiles): a file stays open from its first line until local midnight, under a cap below
// the process's open-file limit (64 below it): past the cap the least recently written file is closed,
// and its next line opens it again. A file that cannot be opened for want of a descriptor gets one the
// same way, so no line is dropped while older files can be closed.
//
// Durability: every file written during a writer pass is flushed at the end of that pass (every 20
// milliseconds while lines come, at once while blocks wait), so a killed process loses at most the lines
// of its last pass. The short pass also keeps short the wait of a relaying center for the confirmation
// of what was written (BlocksWritten). A file whose last line was torn by such a kill gets a line break
// before its next line. Flush
// commands received during one pass are answered by one flush of every file at its end.
//
// ClickHouse: with a "ClickHouse" block (LoadSink) the store owns a ClickHouseSink and hands it every
// line it accepts for a file (type, name, text, arrival second), also when its file cannot be opened or
// written. The sink is stopped when the store is deleted, after the writer thread has drained the queue,
// so every line received became a row. Without the block nothing of the sink runs.
//
// Failures of the files themselves (a write, flush or close that fails, a file removed while open, a file
// that cannot be created) are reported as error lines, at most once a minute for each file, and the
// store goes on. A line counts as written only once its bytes reached the file (when its buffer was
// written out); after a failed or short write (a full disk) the file's size tells which of the lines
// waiting in its buffer got there whole, the rest of the buffer is discarded and counted lost by reason,
// and the file's next line starts on a line of its own even when a torn fragment ends the file.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "Common/CThreads.h"
#include "Common/Memory/MemSTLAlloc.h"
#include "Common/Memory/MemTracker.h"
#include "Common/Singleton.h"
#include "Common/Threading/FastQueue.h"
#include "Common/Threading/Mutex.h"
#include "scribehall/Datagram.h"
#include "scribehall/OpenFiles.h"
#include "scribehall/StoreCounters.h"

class ClickHouseSink;

class DataHandler : public Singleton<DataHandler> {
public:
    // Usual size of a block of received datagrams: with the tracker's record and guard tag after it, the
    // block fills jemalloc's 8 KiB size class exactly instead of taking one of 10 KiB.
    static const size_t kBlockSize = 8192 - Orvo::MemTracker::kTrailerSize;
    static const size_t kRecordHeader = sizeof(uint16_t);  // a datagram's length in a block

    // Creates the RelayLogMgr singleton.
    DataHandler();
    // Deletes the relay first, then stops and deletes the sink, closes what is still open and frees what
    // is still queued.
    ~DataHandler();

    // Starts the writer thread on the thread pool.
    static void Startup();
    // Tells the writer thread to finish: it drains the queue, closes its files and ends.
    static void Cleanup();

    // Receive loop only: adds one received datagram (`length` bytes, not NUL-terminated) to the block
    // being filled, queueing the block first when the datagram does not fit. A datagram that is empty up
    // to its first NUL, or of kMaxDatagram bytes or more up to it, is dropped here.
    void PushData(const char* data, size_t length);
    // Receive loop only: a connection attempt found every peer of the server host in use.
    void CountRefusedConnection() { m_counters.Count(m_counters.connectionsRefused); }
    // Receive loop only: queues the block being filled, if it holds anything.
    void FlushReceived();
    // Receive loop only: the number of blocks queued since start; the datagrams pushed so far are all in
    // one of them (or were dropped) once FlushReceived was called.
    uint64_t BlocksQueued() const { return m_blocksQueued; }
    // Any thread: the number of blocks the writer has written to the files and flushed (to the kernel:
    // a killed process loses none of them).
    uint64_t BlocksWritten() const { return m_blocksWritten.load(std::memory_order_acquire); }

    // Reads the three roots from MainConfig (main thread, before the writer starts) and makes their
    // directories. False, with an error line naming the key, when "LogPath"/"Platform" or "LogPath"/"Gmt"
    // is empty, or when a root is no directory and cannot be made one.
    bool LoadRoots();
    // Reads the "ClickHouse" block from MainConfig and starts the sink (main thread, before the writer
    // starts). True when the block is missing (no sink) or the sink started; false, reported, when a
    // setting is unusable or the sink's spool cannot be opened.
    bool LoadSink();
    // The sink, or null when there is none.
    const ClickHouseSink* Sink() const { return m_sink; }
    // Creates the root directories and starts the relay (writer thread). Always true.
    bool Init();
    // One pass: services the relay, drains the queue (at most kBlocksPerPass blocks) and flushes what
    // the pass wrote. True when blocks are still waiting.
    bool Update();
    // Handles every datagram of a queued block (each up to its first NUL).
    void HandleBlock(const char* block);
    // Handles one datagram of `len` bytes (len counts up to the first NUL).
    void HandleData(const char* data, size_t len);

    // The root of type 0, 1 or 2 ending in "/", or empty.
    String GetLogPath(int logType) const;
    typedef OpenFiles::LogFile LogFile;
    static const size_t kBlocksPerPass = 1024;  // about 8 MB of datagrams

    // The open file of `logKey` (type digit and name), opened on first use; null when the type has no
    // root or the file cannot be opened (the next line of that log tries again; the failure is printed
    // at most once a minute for each log).
    LogFile* GetAndCreateLogFile(int logType, const String& logKey);
    // Creates every directory of `path` (the text after the last "/" is not one) and rewrites `path` as
    // the absolute path it used, ending in "/". A first name "~" is the user's home, "." the directory of
    // the executable, any other name N is "/N". False, `path` unchanged, when it names no directory.
    static bool MakeDir(String& path);

    // Writes out every open file (OpenFiles::FlushAll).
    void FlushFiles() { m_openFiles.FlushAll(); }
    // Writes out the files written since the last flush.
    void FlushWritten() { m_openFiles.FlushWritten(); }
    // Closes and forgets every open file.
    void CloseFiles() { m_openFiles.CloseAll(); }
    void ShowStat();
    // Drains the queue, after a stop signal at most until kStopWriteEndMs after it (what is left then is
    // reported lost: StopBudget.h), then the count line.
    void ShutDown();

    // Forgets the reports of long names older than a minute (writer thread, about once a minute).
    void ForgetOldNameReports();

    const StoreCounters& Counters() const { return m_counters; }

private:
    // Counts a line dropped for a name too long to form a file name; reports it at most once a minute
    // for each name.
    void DropNameTooLongForFile(const Datagram& datagram);

    struct NameReport {
        time_t lastReport;
        uint32_t unreported;
    };

    FastQueue<char, Mutex> m_data;  // blocks of received datagrams; its own lock
    // The receive loop's, touched for every datagram: on a cache line of their own, apart from the
    // queue's lock and the writer's fields.
    alignas(StoreCounters::kCacheLine) char* m_receiving;  // the block being filled, or null
    size_t m_receivingUsed;         // its bytes in use (records)
    size_t m_receivingCapacity;
    uint64_t m_blocksQueued;
    // The writer's from here on (the counters say whose each one is).
    alignas(StoreCounters::kCacheLine) uint64_t m_blocksHandled;
    std::atomic<uint64_t> m_blocksWritten;   // written by the writer after each pass's flush
    uint32_t m_count;               // lines written since start
    String m_tmplogPath;
    String m_platformlogPath;
    String m_gmtlogPath;
    bool m_flushRequested;  // a flush command came during this pass
    Orvo::unordered_map<String, NameReport>::type m_longNames;  // name -> its last report
    String m_key;       // scratch for the key of the datagram being handled
    StoreCounters m_counters;
    OpenFiles m_openFiles;  // after m_counters, which it counts in
    ClickHouseSink* m_sink;  // set before the writer starts, deleted after it ended
};

// The writer thread: keeps UNIXTIME, closes the files after local midnight, drains the queue every
// 20 milliseconds (at once while blocks wait), looks for removed files about once a minute.
class DataRunnable : public CThread {
public:
    bool run() override;
};

extern DataRunnable* g_dataRun;

#define sDataHandler DataHandler::getSingleton()
