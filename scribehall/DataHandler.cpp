#include "scribehall/DataHandler.h"

#include <errno.h>
#include <inttypes.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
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

DataRunnable* g_dataRun = nullptr;

namespace {

const char* const kSource = "Data";
const time_t kReportInterval = 60;      // seconds between two error lines about one file
const uint32_t kPassSleepUs = 20000;    // the writer's pause between two passes
const time_t kCheckInterval = 60;       // seconds between two looks for removed files
const time_t kStatInterval = 600;       // seconds between two count lines
const size_t kMaxNameReports = 4096;      // long names whose reports are remembered at once

// Creates `dir` unless it is already a directory. A failure shows later, when a file in it cannot be
// created.
void ensureDirectory(const String& dir)
{
    if (dir.empty())
        return;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    // 0755 under the process's umask, not world-writable 0757 with the umask cleared: other users may
    // read the logs but not plant files among them.
    mkdir(dir.c_str(), 0755);
}

// Log files may use the process's open-file limit but for a reserve for the sockets, the console, the
// relay and the metrics server.
size_t openFileCap()
{
    const size_t kReserve = 64;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    size_t soft = static_cast<size_t>(limit.rlim_cur);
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
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? StoreCounters::kLostNoSpace
                                                                 : StoreCounters::kLostWriteFailed;
}

String homeDirectory()
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr)
        return String();
    return String(found->pw_dir);
}

void stripTrailingSlashes(String& dir)
{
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
      m_newest(nullptr),
      m_oldest(nullptr),
      m_maxOpenFiles(openFileCap()),
      m_flushRequested(false),
      m_sink(nullptr)
{
    ONEW RelayLogMgr();
}

DataHandler::~DataHandler()
{
    delete RelayLogMgr::getSingletonPtr();
    if (m_sink != nullptr) {
        delete m_sink;  // sends what it can, keeps the rest in its spool
        m_sink = nullptr;
        ClickHouseHttp::GlobalCleanup();
    }
    CloseFiles();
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
    if (g_dataRun != nullptr)
        g_dataRun->SetThreadState(THREADSTATE_TERMINATE);
}

bool DataHandler::LoadRoots()
{
    MainConfig& config = MainConfig::getSingleton();
    m_platformlogPath = config.GetStringDefault("LogPath", "Platform", "");
    m_gmtlogPath = config.GetStringDefault("LogPath", "Gmt", "");
    m_tmplogPath = config.GetStringDefault("LogPath", "Tmp", "");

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
        if (r.root.back() != '/')
            r.root.push_back('/');
        // A root must be a directory, or one that can be made: the start stops otherwise.
        String resolved = r.root;
        struct stat st;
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
    if (!ClickHouseSink::LoadSettings(MainConfig::getSingleton(), &settings, &valid))
        return true;
    if (!valid)
        return false;
    ClickHouseHttp::GlobalInit();
    m_sink = ONEW ClickHouseSink(settings);
    return m_sink->Start();
}

bool DataHandler::Init()
{
    m_maxOpenFiles = openFileCap();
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
    m_counters.Add(m_counters.datagramsReceived);
    // An empty packet may come without any buffer at all.
    size_t len = data == nullptr ? 0 : strnlen(data, length < kMaxDatagramLength ? length : kMaxDatagramLength);
    if (len == 0 || len >= kMaxDatagramLength) {
        m_counters.Add(m_counters.dropped[len == 0 ? kDropEmpty : kDropTooLong]);
        return;
    }
    // Room for the datagram, its NUL and the NUL that ends the block.
    if (m_receiving != nullptr && m_receivingUsed + len + 2 > m_receivingCapacity)
        FlushReceived();
    if (m_receiving == nullptr) {
        m_receivingCapacity = len + 2 > kBlockSize ? len + 2 : kBlockSize;
        m_receiving = static_cast<char*>(OALLOC(m_receivingCapacity));
        m_receivingUsed = 0;
    }
    memcpy(m_receiving + m_receivingUsed, data, len);
    m_receiving[m_receivingUsed + len] = '\0';
    m_receivingUsed += len + 1;
    m_counters.Add(m_counters.datagramsQueued);
}

void DataHandler::FlushReceived()
{
    if (m_receiving == nullptr)
        return;
    m_receiving[m_receivingUsed] = '\0';
    m_data.Push(m_receiving);
    m_receiving = nullptr;
    ++m_blocksQueued;
}

bool DataHandler::Update()
{
    RelayLogMgr::getSingleton().Update();
    bool more = true;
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
    if (m_flushRequested) {
        m_flushRequested = false;
        FlushFiles();
    } else {
        FlushWritten();
    }
    m_blocksWritten.store(m_blocksHandled, std::memory_order_release);
    return more;
}

void DataHandler::HandleBlock(const char* block)
{
    for (const char* data = block; *data != '\0';) {
        size_t len = strlen(data);
        HandleData(data, len);
        data += len + 1;
    }
}

void DataHandler::HandleData(const char* data, size_t len)
{
    m_counters.Add(m_counters.datagramsHandled);
    Datagram datagram = parseDatagram(data, len);
    if (datagram.reason == kDropEmpty || datagram.reason == kDropTooLong) {
        m_counters.Add(m_counters.dropped[datagram.reason]);
        return;
    }
    RelayLogMgr::getSingleton().RelayLog(data, len);

    switch (datagram.kind) {
    case kDatagramCommand:
        // Answered once at the end of the pass, however many came.
        if (datagram.command == LOGCMD_FLUSH && !m_files.empty())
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

    if (datagram.type > 2 || (datagram.type == 2 && m_tmplogPath.empty())) {
        m_counters.Add(m_counters.dropped[kDropNoRoot]);
        return;
    }
    if (m_sink != nullptr)
        m_sink->Add(datagram.type, datagram.name, datagram.nameLength, datagram.text, datagram.textLength,
                    UNIXTIME.load());
    m_key.assign(datagram.key, datagram.keyLength);
    LogFile* logFile = GetAndCreateLogFile(datagram.type, m_key);
    if (logFile == nullptr) {
        m_counters.Add(m_counters.linesLost[StoreCounters::kLostOpenFailed]);
        return;
    }
    ++m_count;
    MarkWritten(*logFile);

    FILE* file = logFile->file;
    bool written = true;
    if (logFile->needsLineBreak) {
        logFile->needsLineBreak = false;
        written = putc_unlocked('\n', file) != EOF;
        ++logFile->pendingBytes;
    }
    logFile->pendingBytes += datagram.textLength + 1;
    logFile->pendingEnds.push_back(static_cast<uint32_t>(logFile->pendingBytes));
    if (!written || fwrite_unlocked(datagram.text, 1, datagram.textLength, file) != datagram.textLength ||
        putc_unlocked('\n', file) == EOF) {
        int error = errno;
        m_counters.Add(m_counters.fileWriteErrors);
        ReportFileError(*logFile, "Write", error);
        Settle(*logFile, false, error);
    }
}

void DataHandler::DropNameTooLongForFile(const Datagram& datagram)
{
    m_counters.Add(m_counters.dropped[kDropNameTooLongForFile]);
    time_t now = UNIXTIME.load();
    String name(datagram.name, datagram.nameLength);
    Orvo::unordered_map<String, NameReport>::type::iterator found = m_longNames.find(name);
    if (found == m_longNames.end()) {
        if (m_longNames.size() >= kMaxNameReports)
            return;  // reported again once older reports are forgotten
        found = m_longNames.emplace(name, NameReport{0, 0}).first;
    }
    NameReport& report = found->second;
    if (report.lastReport != 0 && now - report.lastReport < kReportInterval) {
        ++report.unreported;
        return;
    }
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
    FileTable::iterator found = m_files.find(logKey);
    if (found != m_files.end())
        return &found->second;

    time_t now = UNIXTIME.load();
    struct tm local;
    localtime_r(&now, &local);

    String path = GetLogPath(logType);
    if (path.empty())
        return nullptr;
    char part[32];
    snprintf(part, sizeof(part), "%04d%02d/", local.tm_year + 1900, local.tm_mon + 1);
    path += part;
    MakeDir(path);
    path.append(logKey, 1, String::npos);
    snprintf(part, sizeof(part), "_%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    path += part;

    while (m_files.size() >= m_maxOpenFiles && CloseOldestFile()) {
    }
    FILE* file = OpenForAppend(path);
    if (file == nullptr) {
        m_counters.Add(m_counters.fileWriteErrors);
        // Every line of the log tries again; one report a minute is enough.
        time_t& lastReport = m_openFailures[logKey];
        if (lastReport == 0 || now - lastReport >= kReportInterval) {
            Guard<Mutex> guard(sLog.mutex);
            printf("create file %s field\n", path.c_str());
            lastReport = now;
        }
        return nullptr;
    }
    if (!m_openFailures.empty())
        m_openFailures.erase(logKey);

    std::pair<FileTable::iterator, bool> added = m_files.emplace(logKey, LogFile());
    LogFile& logFile = added.first->second;
    logFile.file = file;
    logFile.path = path;
    logFile.key = &added.first->first;
    logFile.newer = nullptr;
    logFile.older = nullptr;
    logFile.writtenSlot = kNotWritten;
    logFile.lastReport = 0;
    logFile.unreported = 0;
    logFile.type = logType;
    // A file whose last line was torn (a process killed while writing it, a disk that filled up) gets
    // the line break it lacks before the next line.
    bool endsLine = true;
    logFile.settledSize = fileEnd(file, &endsLine);
    logFile.pendingBytes = 0;
    logFile.needsLineBreak = !endsLine;
    // Linked in as the newest, so that it is not the one closed to make room before its first line.
    logFile.older = m_newest;
    if (m_newest != nullptr)
        m_newest->newer = &logFile;
    m_newest = &logFile;
    if (m_oldest == nullptr)
        m_oldest = &logFile;
    m_counters.openFiles.store(m_files.size(), std::memory_order_relaxed);
    return &logFile;
}

FILE* DataHandler::OpenForAppend(const String& path)
{
    FILE* file;
    // Readable too, for the look at the last byte.
    while ((file = fopen(path.c_str(), "a+")) == nullptr && (errno == EMFILE || errno == ENFILE)) {
        if (!CloseOldestFile())
            return nullptr;
    }
    return file;
}

void DataHandler::MarkWritten(LogFile& logFile)
{
    if (logFile.writtenSlot == kNotWritten) {
        logFile.writtenSlot = m_written.size();
        m_written.push_back(&logFile);
    }
    if (m_newest == &logFile)
        return;
    Unlink(logFile);
    logFile.older = m_newest;
    if (m_newest != nullptr)
        m_newest->newer = &logFile;
    m_newest = &logFile;
    if (m_oldest == nullptr)
        m_oldest = &logFile;
}

void DataHandler::Unlink(LogFile& logFile)
{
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

bool DataHandler::CloseOldestFile()
{
    LogFile* oldest = m_oldest;
    if (oldest == nullptr)
        return false;
    Unlink(*oldest);
    if (oldest->writtenSlot != kNotWritten) {
        LogFile* last = m_written.back();
        m_written[oldest->writtenSlot] = last;
        last->writtenSlot = oldest->writtenSlot;
        m_written.pop_back();
    }
    CloseFile(*oldest);
    m_files.erase(m_files.find(*oldest->key));
    m_counters.openFiles.store(m_files.size(), std::memory_order_relaxed);
    return true;
}

bool DataHandler::MakeDir(String& path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';

    // Directory names: each ends with a "/"; empty ones are skipped; the text after the last "/" is not one.
    Orvo::vector<String>::type names;
    size_t start = 0;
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
    path = absolute + "/";
    return true;
}

void DataHandler::FlushFiles()
{
    for (FileTable::iterator it = m_files.begin(); it != m_files.end();) {
        LogFile& logFile = it->second;
        logFile.writtenSlot = kNotWritten;
        FlushFile(logFile);
        struct stat st;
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

void DataHandler::FlushWritten()
{
    for (LogFile* logFile : m_written) {
        logFile->writtenSlot = kNotWritten;
        FlushFile(*logFile);
    }
    m_written.clear();
}

bool DataHandler::FlushFile(LogFile& logFile)
{
    if (fflush(logFile.file) == 0) {
        Settle(logFile, true, 0);
        return true;
    }
    int error = errno;
    m_counters.Add(m_counters.fileWriteErrors);
    ReportFileError(logFile, "Flush", error);
    Settle(logFile, false, error);
    return false;
}

void DataHandler::Settle(LogFile& logFile, bool ok, int error)
{
    size_t lines = logFile.pendingEnds.size();
    uint64_t bytes = logFile.pendingBytes;
    if (!ok) {
        // Whatever of the buffer reached the file is there; the rest is discarded, so that a later
        // write cannot glue its remains to the next line.
        bool endsLine = true;
        uint64_t size = fileEnd(logFile.file, &endsLine);
        uint64_t landed = size > logFile.settledSize ? size - logFile.settledSize : 0;
        bytes = landed < bytes ? landed : bytes;
        lines = static_cast<size_t>(std::upper_bound(logFile.pendingEnds.begin(), logFile.pendingEnds.end(),
                                                     static_cast<uint32_t>(bytes)) -
                                    logFile.pendingEnds.begin());
        __fpurge(logFile.file);
        clearerr(logFile.file);
        logFile.settledSize = size;
        logFile.needsLineBreak = !endsLine;
        m_counters.Add(m_counters.linesLost[lostReason(error)], logFile.pendingEnds.size() - lines);
    } else {
        logFile.settledSize += bytes;
    }
    // Lines are counted per type; the bytes of a repaired line break count with them.
    m_counters.Add(m_counters.linesWritten[logFile.type], lines);
    m_counters.Add(m_counters.bytesWritten, bytes);
    logFile.pendingBytes = 0;
    logFile.pendingEnds.clear();
}

void DataHandler::CloseFiles()
{
    for (FileTable::value_type& entry : m_files)
        CloseFile(entry.second);
    m_files.clear();
    m_newest = nullptr;
    m_oldest = nullptr;
    m_written.clear();
    m_openFailures.clear();
    m_counters.openFiles.store(0, std::memory_order_relaxed);
}

void DataHandler::CloseFile(LogFile& logFile)
{
    // Written out first, so that a failure can still be measured against the open file.
    if (!logFile.pendingEnds.empty() || logFile.pendingBytes != 0)
        FlushFile(logFile);
    if (fclose(logFile.file) != 0) {
        m_counters.Add(m_counters.fileWriteErrors);
        ReportFileError(logFile, "Close", errno);
    }
    logFile.file = nullptr;
}

void DataHandler::ReportFileError(LogFile& logFile, const char* what, int error)
{
    time_t now = UNIXTIME.load();
    if (logFile.lastReport != 0 && now - logFile.lastReport < kReportInterval) {
        ++logFile.unreported;
        return;
    }
    char text[128];
    const char* reason = strerror_r(error, text, sizeof(text));
    if (logFile.unreported != 0)
        sLog.Error(kSource, "%s of log file %s failed: %s (%u more failures since the last report).", what,
                   logFile.path.c_str(), reason, logFile.unreported);
    else
        sLog.Error(kSource, "%s of log file %s failed: %s.", what, logFile.path.c_str(), reason);
    logFile.lastReport = now;
    logFile.unreported = 0;
}

void DataHandler::ShowStat()
{
    sLog.Debug(kSource, "Receive pack count:%d", static_cast<int>(m_count));
}

void DataHandler::ShutDown()
{
    while (Update()) {
        if (stopBegun() && stopLeftMs(kStopWriteEndMs) == 0) {
            uint64_t handled = m_counters.datagramsHandled.load(std::memory_order_relaxed);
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
    UNIXTIME.store(time(nullptr));
    store.Init();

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
    store.ShutDown();
    store.CloseFiles();
    return true;
}
