#include "scribehall/ClickHouseSink.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "Common/Config.h"
#include "Common/NGLog.h"
#include "scribehall/ClickHouseHttp.h"
#include "scribehall/ClickHouseRow.h"
#include "scribehall/Datagram.h"
#include "scribehall/Settings.h"

namespace {

const char* const kSource = "ClickHouse";
const uint64_t kSegmentBytes = 64ull * 1024 * 1024;
const uint32_t kFirstBackoffMs = 1000;
const uint32_t kMaxBackoffMs = 60000;
const time_t kStopBudget = 5;         // seconds Stop spends sending what waits
const time_t kDropReportInterval = 60;

uint64_t randomCenterId()
{
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

String hostName()
{
    char name[256] = {0};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return "unknown";
    return name;
}

// Whether `url` carries a user or password before its host ("http://user:secret@host"). Such a URL
// would be printed with its password, so the credentials must come from User and Password.
bool hasUserInfo(const String& url)
{
    size_t hostStart = url.find("://");
    if (hostStart == String::npos)
        return false;
    hostStart += 3;
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    size_t at = url.find('@', hostStart);
    return at != String::npos && (hostEnd == String::npos || at < hostEnd);
}

}  // namespace

bool ClickHouseSink::LoadSettings(const ConfigFile& config, Settings* settings, bool* valid)
{
    *valid = true;
    if (!config.GetString("ClickHouse", "Url", &settings->url))
        return false;
    settings->database = config.GetStringDefault("ClickHouse", "Database", "default");
    settings->table = config.GetStringDefault("ClickHouse", "Table", "scribehall_lines");
    settings->user = config.GetStringDefault("ClickHouse", "User", "");
    settings->password = config.GetStringDefault("ClickHouse", "Password", "");
    settings->spoolDir = config.GetStringDefault("ClickHouse", "SpoolDir", "clickhouse-spool");
    const char* bad = nullptr;
    if ((settings->url.compare(0, 7, "http://") != 0 && settings->url.compare(0, 8, "https://") != 0) ||
        hasUserInfo(settings->url))
        bad = "Url";
    else if (!isClickHouseIdentifier(settings->database))
        bad = "Database";
    else if (!isClickHouseIdentifier(settings->table))
        bad = "Table";
    else if (settings->spoolDir.empty())
        bad = "SpoolDir";
    if (bad != nullptr)
        reportUnusableSetting("ClickHouse", bad);
    int64_t batchLines = 0, batchMs = 0, spoolMaxMB = 0;
    if (bad != nullptr || !readSettingInteger(config, "ClickHouse", "BatchLines", &batchLines) ||
        !readSettingInteger(config, "ClickHouse", "BatchMs", &batchMs) ||
        !readSettingInteger(config, "ClickHouse", "SpoolMaxMB", &spoolMaxMB)) {
        *valid = false;
        return true;
    }
    settings->batchLines = static_cast<uint32_t>(batchLines);
    settings->batchMs = static_cast<uint32_t>(batchMs);
    settings->spoolMaxBytes = static_cast<uint64_t>(spoolMaxMB) * 1024 * 1024;
    return true;
}

ClickHouseSink::ClickHouseSink(const Settings& settings)
    : m_settings(settings),
      m_center(hostName()),
      m_centerId(randomCenterId()),
      // A record holds the line's type digit, name and text, which a datagram bounds together.
      m_http(settings.url, settings.user, settings.password),
      m_spool(kSource, kSource, kClickHouseRecordHeader + kMaxDatagramLength)
{
    m_insert = "INSERT INTO " + m_settings.database + "." + m_settings.table + " (" + kClickHouseInsertColumns +
               ") FORMAT RowBinary";
}

ClickHouseSink::~ClickHouseSink()
{
    Stop();
}

bool ClickHouseSink::Start()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_spool.Open(m_settings.spoolDir.c_str(), m_settings.spoolMaxBytes, kSegmentBytes))
            return false;
        m_counters.rowsWaiting = m_spool.Records();
        m_stopping = false;
    }
    m_http.ClearAbort();
    sLog.Notice(kSource, "Rows go to %s.%s at %s as user \"%s\".", m_settings.database.c_str(),
                m_settings.table.c_str(), m_settings.url.c_str(),
                m_settings.user.empty() ? "default" : m_settings.user.c_str());
    m_thread = std::thread(&ClickHouseSink::Run, this);
    return true;
}

void ClickHouseSink::Add(int type, const char* name, size_t nameLength, const char* text, size_t textLength,
                         time_t arrival)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_spool.IsOpen())
        return;
    ClickHouseRow row = {m_centerId,          m_nextSequence++, static_cast<uint32_t>(arrival),
                         static_cast<uint8_t>(type), name,     nameLength, text, textLength};
    m_record.clear();
    appendClickHouseRecord(m_record, row);
    if (m_spool.Append(m_record.data(), m_record.size()) != Spool::kAppended) {
        ++m_counters.rowsDropped;
        if (arrival - m_lastDropReport >= kDropReportInterval) {
            m_lastDropReport = arrival;
            sLog.Error(kSource, "The spool %s is full or failing: %" PRIu64 " rows dropped so far.",
                       m_settings.spoolDir.c_str(), m_counters.rowsDropped.load());
        }
        return;
    }
    const uint64_t waiting = ++m_counters.rowsWaiting;
    if (waiting % m_settings.batchLines == 0)
        m_wake.notify_one();
}

void ClickHouseSink::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    // A request running now, or the last ones, end with the stop's budget, also when ClickHouse hangs.
    m_http.AbortAfter(kStopBudget * 1000);
    m_wake.notify_one();
    m_thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    m_spool.Close();
    if (m_counters.rowsWaiting > 0)
        sLog.Notice(kSource, "%" PRIu64 " rows wait in %s for the next start.", m_counters.rowsWaiting.load(),
                    m_settings.spoolDir.c_str());
}

String ClickHouseSink::LastError() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastError;
}

void ClickHouseSink::SetError(const String& error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lastError = error;
}

void ClickHouseSink::Run()
{
    ClickHouseHttp& http = m_http;
    bool tableReady = false;
    uint32_t backoffMs = 0;
    auto nextAttempt = std::chrono::steady_clock::now();
    for (;;) {
        bool stopping;
        {
            // A full batch wakes the thread early, but not while it backs off: then only a stop does.
            std::unique_lock<std::mutex> lock(m_lock);
            const bool backingOff = backoffMs != 0;
            m_wake.wait_for(lock, std::chrono::milliseconds(m_settings.batchMs), [&] {
                return m_stopping || (!backingOff && m_counters.rowsWaiting >= m_settings.batchLines);
            });
            stopping = m_stopping;
        }
        if (stopping || std::chrono::steady_clock::now() >= nextAttempt) {
            const time_t deadline = stopping ? time(nullptr) + kStopBudget : 0;
            bool sent = false;
            if (!tableReady)
                tableReady = PrepareTable(http);
            if (tableReady)
                sent = SendSpooled(http, deadline);
            if (sent) {
                backoffMs = 0;
            } else {
                backoffMs = backoffMs == 0 ? kFirstBackoffMs : std::min(backoffMs * 2, kMaxBackoffMs);
                nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoffMs);
            }
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_spool.Sync();
        }
        if (stopping)
            return;
    }
}

bool ClickHouseSink::PrepareTable(ClickHouseHttp& http)
{
    const String name = m_settings.database + "." + m_settings.table;
    String create = "CREATE TABLE IF NOT EXISTS " + name + " (";
    for (size_t i = 0; i < kClickHouseColumnCount; ++i) {
        create += i == 0 ? "" : ", ";
        create += String(kClickHouseColumns[i].name) + " " + kClickHouseColumns[i].type;
    }
    create += ") ENGINE = ReplacingMergeTree() PARTITION BY toYYYYMMDD(time) "
              "ORDER BY (name, time, center, center_id, seq)";
    String response, error;
    if (!http.Run(create, &response, &error)) {
        sLog.Error(kSource, "Table %s cannot be created: %s", name.c_str(), error.c_str());
        SetError(error);
        return false;
    }
    const String columns = "SELECT name, type FROM system.columns WHERE database = '" + m_settings.database +
                           "' AND table = '" + m_settings.table + "' FORMAT TabSeparated";
    if (!http.Run(columns, &response, &error)) {
        sLog.Error(kSource, "The columns of table %s cannot be read: %s", name.c_str(), error.c_str());
        SetError(error);
        return false;
    }
    for (size_t i = 0; i < kClickHouseColumnCount; ++i) {
        const String line = String(kClickHouseColumns[i].name) + "\t" + kClickHouseColumns[i].type + "\n";
        if (("\n" + response).find("\n" + line) == String::npos) {
            error = "table " + name + " has no column " + kClickHouseColumns[i].name + " of type " +
                    kClickHouseColumns[i].type;
            sLog.Error(kSource, "Rows wait in the spool: %s.", error.c_str());
            SetError(error);
            return false;
        }
    }
    return true;
}

bool ClickHouseSink::SendSpooled(ClickHouseHttp& http, time_t deadline)
{
    String body, error;
    std::vector<Spool::Position> ends;  // of every record in the batch, damaged ones too
    for (;;) {
        uint32_t rows = 0;
        ends.clear();
        body.clear();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            size_t length = 0;
            const char* record;
            while (rows < m_settings.batchLines && (record = m_spool.Peek(&length)) != nullptr) {
                ClickHouseRow row;
                if (parseClickHouseRecord(record, length, &row)) {
                    appendClickHouseRowBinary(body, row, m_center);
                    ++rows;
                }
                ends.push_back(m_spool.Advance());
            }
            if (ends.empty())
                return true;
        }
        bool inserted = rows == 0 || http.Insert(m_insert, body.data(), body.size(), &error);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!inserted) {
                m_spool.Rewind();
                ++m_counters.batchesFailed;
                m_lastError = error;
            } else {
                for (const Spool::Position& end : ends)
                    m_spool.Consume(end);
                m_counters.rowsInserted += rows;
                m_counters.rowsWaiting = m_spool.Records();
                m_lastError.clear();
            }
        }
        if (!inserted) {
            sLog.Error(kSource, "Inserting %u rows failed, they are sent again later: %s", rows, error.c_str());
            return false;
        }
        if (deadline != 0 && time(nullptr) >= deadline)
            return true;
    }
}
