#pragma once
// The ClickHouse sink: every line the log store writes also becomes a row of a ClickHouse table, beside
// the day files, which stay as they are.
//
// Road of a row. The writer thread hands each line to Add, which fixes its center id, sequence number
// and arrival time and appends it to a spool on disk (Spool, under m_lock). The sink's own thread
// wakes every BatchMs, or sooner once BatchLines rows wait, reads up to BatchLines rows from the spool,
// and inserts them with one HTTP request in RowBinary form. Only when ClickHouse answered 200 are the
// rows marked consumed; on any failure the read position goes back and the same rows are sent again
// after a back-off (1 s doubling to 60 s). So a slow or absent ClickHouse never stalls the writer, and
// nothing is lost to an outage, a restart (the spool is taken up again) or a crash (at most the rows
// appended since the last sync, one pass, are lost; rows may also be sent twice).
//
// Repeats. A batch that failed may still have reached the table. Every row carries the center id
// (random for each run) and its sequence number, and the table is a ReplacingMergeTree ordered by
// (name, time, center, center_id, seq), so a row inserted twice collapses when the parts merge; a query
// that must see no repeat before that uses FINAL.
//
// The table. At start (and after every failure until it succeeds) the sink creates the table if it does
// not exist and checks that the table has every column of kClickHouseColumns with its type; a table that
// lacks one is reported and rows wait in the spool until it is fixed.
//
// Threads: Add runs on the writer thread; Start and Stop on the main thread; the counters and LastError
// may be read from any thread.

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"
#include "scribehall/ClickHouseCounters.h"
#include "scribehall/ClickHouseHttp.h"
#include "scribehall/Spool.h"

class ConfigFile;

class ClickHouseSink : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    struct Settings {
        String url;
        String database;
        String table;
        String user;
        String password;
        String spoolDir;
        uint32_t batchLines = 10000;
        uint32_t batchMs = 1000;
        uint64_t spoolMaxBytes = 1024ull * 1024 * 1024;
    };

    // Reads the block "ClickHouse" of `config`. False when the block is missing (no sink). True with
    // *valid false, after an error line naming the setting, when a setting is unusable.
    static bool LoadSettings(const ConfigFile& config, Settings* settings, bool* valid);

    explicit ClickHouseSink(const Settings& settings);
    ~ClickHouseSink();  // Stop
    ClickHouseSink(const ClickHouseSink&) = delete;
    ClickHouseSink& operator=(const ClickHouseSink&) = delete;

    // Opens the spool (taking up what an earlier run left) and starts the sink's thread. False, reported,
    // when the spool folder cannot be used.
    bool Start();
    // Writer thread: one line of log `name` with type `type`, arrived at `arrival`.
    void Add(int type, const char* name, size_t nameLength, const char* text, size_t textLength, time_t arrival);
    // Sends what it can within 5 seconds (a request still running then, to a ClickHouse that hangs, is
    // ended), keeps the rest in the spool and ends the thread.
    void Stop();

    const ClickHouseCounters& Counters() const { return m_counters; }
    // The last failure's text, "" when the last insert succeeded.
    String LastError() const;

private:
    void Run();
    // Creates or checks the table; false (reported) when ClickHouse is away or the table unfit.
    bool PrepareTable(ClickHouseHttp& http);
    // Sends spooled rows batch by batch until none is left, a batch fails or `deadline` passed (0: none).
    // False when a batch failed.
    bool SendSpooled(ClickHouseHttp& http, time_t deadline);
    void SetError(const String& error);

    Settings m_settings;
    String m_center;     // this machine's host name
    uint64_t m_centerId;  // random for each run
    String m_insert;     // the insert statement
    ClickHouseCounters m_counters;
    ClickHouseHttp m_http;  // the sink's thread's, but for AbortAfter

    mutable std::mutex m_lock;  // guards the fields below
    std::condition_variable m_wake;
    Spool m_spool;
    uint64_t m_nextSequence = 0;
    String m_record;  // scratch for one record
    bool m_stopping = false;
    String m_lastError;
    time_t m_lastDropReport = 0;

    std::thread m_thread;
};
