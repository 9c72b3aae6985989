/*
 * Turns blocks of received datagrams into lines of daily log files, hands each accepted line to
 * the ClickHouse sink and relays every datagram. The receive loop packs datagrams into
 * length-prefixed records of a block (PushData) and queues the block (FlushReceived). The writer
 * thread pops at most kBlocksPerPass blocks per pass (Update), walks their records (HandleBlock),
 * parses and dispatches each one (HandleData) and writes lines through m_openFiles, opening files
 * under root/YYYYMM/ by the local date (GetAndCreateLogFile, MakeDir). LoadRoots and LoadSink run
 * on the main thread before Startup starts the writer, whose Init creates the directories again.
 */
#include "scribehall/DataHandler.h"

#include <errno.h>
#include <inttypes.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "Common/Config.h"
#include "Common/NGLog.h"
#include "Common/Threading/ThreadPool.h"
#include "Common/Util.h"
#include "scribehall/ClickHouseHttp.h"
#include "scribehall/ClickHouseSink.h"
#include "scribehall/RelayLogMgr.h"
#include "scribehall/Settings.h"
#include "scribehall/StopBudget.h"

// Set by Startup; Cleanup does nothing while it is still null.
DataRunnable* g_dataRun = nullptr;

namespace {

const char* const kSource = "Data";
const time_t kReportInterval = 60;      // seconds between two error lines about one name
const uint32_t kPassSleepUs = 20000;    // the writer's pause between two passes
const time_t kCheckInterval = 60;       // seconds between two looks for removed files
const time_t kStatInterval = 600;       // seconds between two count lines
const size_t kMaxNameReports = 4096;      // long names whose reports are remembered at once
// A record's length is a uint16_t, and PushData keeps only lengths below kMaxDatagramLength, so
// the largest kept length, kMaxDatagramLength - 1, must fit in it.
static_assert(kMaxDatagramLength - 1 <= UINT16_MAX, "a block record's length holds every datagram kept");

// Creates `dir` unless it is already a directory. A failure shows later, when a file in it cannot be
// created.
void ensureDirectory(const String& dir)
{
    // An empty name can come from MakeDir when the home lookup failed, or when the home was "/"
    // and lost its slash.
    if (dir.empty())
        return;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    // 0755 under the process's umask, not world-writable 0757 with the umask cleared: other users may
    // read the logs but not plant files among them.
    mkdir(dir.c_str(), 0755);
}

String homeDirectory()
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // A lookup that fails, finds no entry or does not fit the 4096-byte buffer gives an empty
    // string.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr)
        return String();
    return String(found->pw_dir);
}

void stripTrailingSlashes(String& dir)
{
    // This keeps MakeDir's later "/" + name from doubling a slash; a lone "/" becomes empty, so
    // the names after it still start with "/".
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Life
// ------------------------------------------------------------------------------------------------

DataHandler::DataHandler()
    : m_receiving(nullptr),
      m_receivingUsed(0),
      m_receivingCapacity(0),
      m_blocksQueued(0),
      m_blocksHandled(0),
      m_blocksWritten(0),
      m_count(0),
      m_flushRequested(false),
      m_openFiles(m_counters),
      m_sink(nullptr)
{
    ONEW RelayLogMgr();
}

DataHandler::~DataHandler()
{
    // The relay goes first. The sink is deleted before CloseFiles, and GlobalCleanup runs only
    // when there was a sink, pairing the GlobalInit of LoadSink; a sink whose Start failed is
    // still deleted here.
    delete RelayLogMgr::getSingletonPtr();
    if (m_sink != nullptr) {
        delete m_sink;  // sends what it can, keeps the rest in its spool
        m_sink = nullptr;
        ClickHouseHttp::GlobalCleanup();
    }
    CloseFiles();
    // Blocks the writer never handled are freed; Pop gives null once the queue is empty.
    while (char* block = m_data.Pop())
        OFREE(block);
    OFREE(m_receiving);
}

void DataHandler::Startup()
{
    g_dataRun = ONEW DataRunnable();
    CThreadPool::getSingleton().ExecuteTask(g_dataRun);
}

void DataHandler::Cleanup()
{
    // This only sets the state; the writer sees it before its next pass, then drains the queue in
    // ShutDown and closes its files.
    if (g_dataRun != nullptr)
        g_dataRun->SetThreadState(THREADSTATE_TERMINATE);
}

bool DataHandler::LoadRoots()
{
    MainConfig& config = MainConfig::getSingleton();
    m_platformlogPath = config.GetStringDefault("LogPath", "Platform", "");
    m_gmtlogPath = config.GetStringDefault("LogPath", "Gmt", "");
    m_tmplogPath = config.GetStringDefault("LogPath", "Tmp", "");

    // References to the members, so the check reads the values just loaded; "Tmp" may stay empty.
    const struct {
        const char* name;
        const String& root;
    } required[] = {{"Platform", m_platformlogPath}, {"Gmt", m_gmtlogPath}};
    for (const auto& r : required) {
        if (r.root.empty()) {
            sLog.Error("Config", "Setting \"%s\" of block \"LogPath\" is missing or empty: the log store needs it.",
                       r.name);
            return false;
        }
    }
    const struct {
        const char* name;
        String& root;
    } roots[] = {{"Platform", m_platformlogPath}, {"Gmt", m_gmtlogPath}, {"Tmp", m_tmplogPath}};
    for (const auto& r : roots) {
        if (r.root.empty())
            continue;
        // The trailing slash makes the last name count as a directory in MakeDir: "/var/log" alone
        // gives only "var", while "/var/log/" gives "var" and "log".
        if (r.root.back() != '/')
            r.root.push_back('/');
        // A root must be a directory, or one that can be made: the start stops otherwise.
        String resolved = r.root;
        struct stat st;
        // The stat is needed because ensureDirectory ignores a failing mkdir and MakeDir reports
        // success anyway.
        if (!MakeDir(resolved) || stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            reportUnusableSetting("LogPath", r.name);
            return false;
        }
    }
    return true;
}

bool DataHandler::LoadSink()
{
    ClickHouseSink::Settings settings;
    bool valid = true;
    // False means there is no block: the store runs without a sink. LoadSettings has already
    // reported an unusable setting.
    if (!ClickHouseSink::LoadSettings(MainConfig::getSingleton(), &settings, &valid))
        return true;
    if (!valid)
        return false;
    ClickHouseHttp::GlobalInit();
    m_sink = ONEW ClickHouseSink(settings);
    // m_sink stays set when Start fails, so the destructor still deletes it and calls
    // GlobalCleanup.
    return m_sink->Start();
}

bool DataHandler::Init()
{
    m_openFiles.RefreshCap();
    for (String* root : {&m_platformlogPath, &m_gmtlogPath, &m_tmplogPath})
        if (!root->empty())
            MakeDir(*root);
    RelayLogMgr::getSingleton().Init();
    return true;
}

// ------------------------------------------------------------------------------------------------
// Datagrams
// ------------------------------------------------------------------------------------------------

void DataHandler::PushData(const char* data, size_t length)
{
    m_counters.Count(m_counters.datagramsReceived);
    // Empty up to its first NUL is seen at its first byte (an empty packet may come without any buffer
    // at all); too long only needs a look for the NUL when the packet itself is. Where the first NUL of
    // a shorter datagram lies is the writer's question: the loop only copies.
    size_t len = length;
    // Null, zero length or a NUL first byte all give length 0. Only a packet of kMaxDatagramLength
    // bytes or more is scanned, at most that far, so one with no NUL inside gives
    // kMaxDatagramLength and is dropped as too long, while an earlier NUL keeps the shorter
    // datagram.
    if (data == nullptr || length == 0 || data[0] == '\0')
        len = 0;
    else if (length >= kMaxDatagramLength)
        len = strnlen(data, kMaxDatagramLength);
    if (len == 0 || len >= kMaxDatagramLength) {
        m_counters.Add(m_counters.dropped[len == 0 ? kDropEmpty : kDropTooLong]);
        return;
    }
    const size_t record = kRecordHeader + len;
    // Room for the record and the zero length that ends the block.
    if (m_receiving != nullptr && m_receivingUsed + record + kRecordHeader > m_receivingCapacity)
        FlushReceived();
    if (m_receiving == nullptr) {
        // A datagram too big for a usual block gets a block of its own, sized for it and the
        // ending zero.
        m_receivingCapacity = record + kRecordHeader > kBlockSize ? record + kRecordHeader : kBlockSize;
        m_receiving = static_cast<char*>(OALLOC(m_receivingCapacity));
        m_receivingUsed = 0;
    }
    // len is below kMaxDatagramLength here, so it fits the 16-bit length; it is stored in native
    // order.
    const uint16_t recordLength = static_cast<uint16_t>(len);
    memcpy(m_receiving + m_receivingUsed, &recordLength, kRecordHeader);
    memcpy(m_receiving + m_receivingUsed + kRecordHeader, data, len);
    m_receivingUsed += record;
    m_counters.Count(m_counters.datagramsQueued);
}

void DataHandler::FlushReceived()
{
    if (m_receiving == nullptr)
        return;
    // The ending zero length always has room, since PushData reserved kRecordHeader bytes beyond
    // every record.
    memset(m_receiving + m_receivingUsed, 0, kRecordHeader);
    m_data.Push(m_receiving);
    m_receiving = nullptr;
    // Counted on the receive thread only, for comparison with BlocksWritten.
    ++m_blocksQueued;
}

bool DataHandler::Update()
{
    RelayLogMgr::getSingleton().Update();
    bool more = true;
    // more stays true when the limit is hit, even if the queue just emptied; the next pass then
    // finds nothing and reports false.
    for (size_t blocks = 0; blocks < kBlocksPerPass; ++blocks) {
        char* block = m_data.Pop();
        if (block == nullptr) {
            more = false;
            break;
        }
        HandleBlock(block);
        OFREE(block);
        ++m_blocksHandled;
    }
    // A flush command writes out every open file; otherwise only those written during this pass
    // are.
    if (m_flushRequested) {
        m_flushRequested = false;
        FlushFiles();
    } else {
        FlushWritten();
    }
    // Published only after the flush, so BlocksWritten never counts a block whose lines still wait
    // in a buffer.
    m_blocksWritten.store(m_blocksHandled, std::memory_order_release);
    return more;
}

void DataHandler::HandleBlock(const char* block)
{
    for (const char* record = block;;) {
        uint16_t length;
        // memcpy because records start at any offset, so the length may be unaligned.
        memcpy(&length, record, kRecordHeader);
        if (length == 0)
            return;
        const char* data = record + kRecordHeader;
        // The datagram is cut at its first NUL, but the walk still advances by the whole stored
        // length.
        HandleData(data, strnlen(data, length));
        record = data + length;
    }
}

void DataHandler::HandleData(const char* data, size_t len)
{
    m_counters.Count(m_counters.datagramsHandled);
    Datagram datagram = parseDatagram(data, len);
    // Only these two drops skip the relay; commands and every other drop are relayed too.
    if (datagram.reason == kDropEmpty || datagram.reason == kDropTooLong) {
        m_counters.Add(m_counters.dropped[datagram.reason]);
        return;
    }
    RelayLogMgr::getSingleton().RelayLog(data, len);

    switch (datagram.kind) {
    case kDatagramCommand:
        // Answered once at the end of the pass, however many came.
        if (datagram.command == LOGCMD_FLUSH && !m_openFiles.Empty())
            m_flushRequested = true;
        return;
    case kDatagramDropped:
        if (datagram.reason == kDropNameTooLongForFile)
            DropNameTooLongForFile(datagram);
        else
            m_counters.Add(m_counters.dropped[datagram.reason]);
        return;
    case kDatagramLine:
        break;
    }

    // Types above 2 have no root, and type 2 has none when "Tmp" is empty.
    if (datagram.type > 2 || (datagram.type == 2 && m_tmplogPath.empty())) {
        m_counters.Add(m_counters.dropped[kDropNoRoot]);
        return;
    }
    // The sink gets the line before its file is opened, so a line whose file fails still becomes a
    // row.
    if (m_sink != nullptr)
        m_sink->Add(datagram.type, datagram.name, datagram.nameLength, datagram.text, datagram.textLength,
                    UNIXTIME.load());
    // One reused string, so a key needs no new allocation for each line.
    m_key.assign(datagram.key, datagram.keyLength);
    LogFile* logFile = GetAndCreateLogFile(datagram.type, m_key);
    if (logFile == nullptr) {
        m_counters.Count(m_counters.linesLost[StoreCounters::kLostOpenFailed]);
        return;
    }
    // This counts lines handed to the file, whether or not their bytes reach it later.
    ++m_count;
    m_openFiles.WriteLine(*logFile, datagram.text, datagram.textLength);
}

void DataHandler::DropNameTooLongForFile(const Datagram& datagram)
{
    m_counters.Add(m_counters.dropped[kDropNameTooLongForFile]);
    time_t now = UNIXTIME.load();
    String name(datagram.name, datagram.nameLength);
    Orvo::unordered_map<String, NameReport>::type::iterator found = m_longNames.find(name);
    if (found == m_longNames.end()) {
        // With 4096 names remembered, a new name is counted but not reported until
        // ForgetOldNameReports frees room.
        if (m_longNames.size() >= kMaxNameReports)
            return;  // reported again once older reports are forgotten
        found = m_longNames.emplace(name, NameReport{0, 0}).first;
    }
    NameReport& report = found->second;
    // A lastReport of 0 marks a name never reported, which is reported at once; inside the minute
    // only unreported grows.
    if (report.lastReport != 0 && now - report.lastReport < kReportInterval) {
        ++report.unreported;
        return;
    }
    // Only the first 32 characters of the name are printed.
    sLog.Error(kSource,
               "Log name %.32s... has %u bytes: with \"_YYYYMMDD.log\" it passes the %u-byte file-name limit, so "
               "its lines are dropped (%u since the last report).",
               name.c_str(), static_cast<unsigned>(datagram.nameLength), static_cast<unsigned>(kMaxFileName),
               report.unreported + 1);
    report.lastReport = now;
    report.unreported = 0;
}

void DataHandler::ForgetOldNameReports()
{
    time_t now = UNIXTIME.load();
    for (auto it = m_longNames.begin(); it != m_longNames.end();)
        it = now - it->second.lastReport >= kReportInterval ? m_longNames.erase(it) : std::next(it);
}

// ------------------------------------------------------------------------------------------------
// Files
// ------------------------------------------------------------------------------------------------

String DataHandler::GetLogPath(int logType) const
{
    switch (logType) {
    case 0:
        return m_platformlogPath;
    case 1:
        return m_gmtlogPath;
    case 2:
        return m_tmplogPath;
    default:
        return String();
    }
}

DataHandler::LogFile* DataHandler::GetAndCreateLogFile(int logType, const String& logKey)
{
    if (LogFile* open = m_openFiles.Find(logKey))
        return open;

    // The date is taken when the file opens; it stays open until the midnight CloseFiles, so its
    // lines keep that date.
    time_t now = UNIXTIME.load();
    struct tm local;
    localtime_r(&now, &local);

    String path = GetLogPath(logType);
    if (path.empty())
        return nullptr;
    char part[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    snprintf(part, sizeof(part), "%04d%02d/", local.tm_year + 1900, local.tm_mon + 1);
    path += part;
    // MakeDir creates the month directory and rewrites path as the absolute directory it made.
    MakeDir(path);
    // The key's first character is the type digit and is skipped: key "0foo" gives
    // "foo_YYYYMMDD.log".
    path.append(logKey, 1, String::npos);
    snprintf(part, sizeof(part), "_%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    path += part;

    return m_openFiles.Open(logType, logKey, path);
}

bool DataHandler::MakeDir(String& path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';

    // Directory names: each ends with a "/"; empty ones are skipped; the text after the last "/" is not one.
    Orvo::vector<String>::type names;
    size_t start = 0;
    // Example: "~/logs//x/y" gives the names "~", "logs" and "x"; the empty name between the two
    // slashes and the trailing "y" are skipped.
    for (size_t slash = path.find('/'); slash != String::npos; start = slash + 1, slash = path.find('/', start))
        if (slash > start)
            names.push_back(path.substr(start, slash - start));
    if (names.empty())
        return false;

    String absolute;
    if (names[0] == "~")
        absolute = homeDirectory();
    else if (names[0] == ".")
        absolute = executableDirectory();
    else
        absolute = "/" + names[0];
    stripTrailingSlashes(absolute);
    ensureDirectory(absolute);
    for (size_t i = 1; i < names.size(); ++i) {
        absolute += "/";
        absolute += names[i];
        ensureDirectory(absolute);
    }
    // True even when a mkdir failed; LoadRoots checks the result with stat.
    path = absolute + "/";
    return true;
}

void DataHandler::ShowStat()
{
    sLog.Debug(kSource, "Receive pack count:%d", static_cast<int>(m_count));
}

void DataHandler::ShutDown()
{
    while (Update()) {
        // Without a stop signal the drain runs until the queue is empty.
        if (stopBegun() && stopLeftMs(kStopWriteEndMs) == 0) {
            uint64_t handled = m_counters.datagramsHandled.load(std::memory_order_relaxed);
            // Queued but not yet handled: what the writer had no time left to write.
            uint64_t queued = m_counters.datagramsQueued.load(std::memory_order_relaxed);
            sLog.Error(kSource,
                       "%" PRIu64 " received datagrams could not be written within %u seconds of the stop signal "
                       "and are lost.",
                       queued - handled, static_cast<unsigned>(kStopWriteEndMs / 1000));
            break;
        }
    }
    sLog.Notice(kSource, "Receive packet count:%u", m_count);
}

// ------------------------------------------------------------------------------------------------
// Writer thread
// ------------------------------------------------------------------------------------------------

bool DataRunnable::run()
{
    DataHandler& store = DataHandler::getSingleton();
    // UNIXTIME is set before Init, so anything that reads it during Init sees the current second.
    UNIXTIME.store(time(nullptr));
    store.Init();

    // Zero makes the first pass close the files (none are open yet) and compute the coming
    // midnight.
    time_t nextMidnight = 0;
    time_t nextCheck = UNIXTIME.load() + kCheckInterval;
    time_t nextStat = UNIXTIME.load() + kStatInterval;
    while (GetThreadState() != THREADSTATE_TERMINATE) {
        time_t now = time(nullptr);
        if (now != UNIXTIME.load())
            UNIXTIME.store(now);
        // A line of second 00:00:00 already belongs to the new day.
        if (nextMidnight <= now) {
            nextMidnight = GetNextZeroClock(now);
            store.CloseFiles();
        }
        bool more = store.Update();
        if (now >= nextCheck) {
            // Every open file is written out once a minute, beside the per-pass flush of the files
            // just written.
            store.FlushFiles();
            store.ForgetOldNameReports();
            nextCheck = now + kCheckInterval;
        }
        if (now >= nextStat) {
            store.ShowStat();
            nextStat = now + kStatInterval;
        }
        // While blocks wait, the next pass starts at once.
        if (!more)
            usleep(kPassSleepUs);
    }
    // ShutDown drains the queue first, so the lines of every handled block reach their files
    // before they are closed.
    store.ShutDown();
    store.CloseFiles();
    return true;
}
