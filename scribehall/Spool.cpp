/*
 * Keeps a disk-backed first-in, first-out queue of datagrams as numbered segment files in one
 * locked folder, with a cursor file naming the position up to which records are consumed. Open
 * locks the folder, reads the cursor, scans each segment (deleting those before the cursor,
 * cutting damaged tails, counting what remains to send) and opens the newest segment for
 * appending. Append packs checksummed records into a memory buffer that is written to the newest
 * segment, rotating to a new segment when it would grow past its size. Peek and Advance read
 * records in order without consuming them; Consume moves the consumed mark once a record is
 * acknowledged, Rewind returns reading to that mark, and Sync writes out the buffer and cursor and
 * drops segments that are wholly consumed.
 */
#include "scribehall/Spool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <zlib.h>

#include "Common/Memory/MemJeAlloc.h"
#include "Common/NGLog.h"

namespace {

// Every segment begins with these bytes; ScanSegment sets aside any file whose header differs.
const char kSegmentMagic[Spool::kSegmentHeader] = {'S', 'H', 'S', 'P', 'O', 'O', 'L', '1'};
const char* const kCursorName = "cursor";
// Segment id and offset as two 64-bit fields, then a CRC-32 of those 16 bytes.
const size_t kCursorSize = 20;
const size_t kWriteBufferSize = 256 * 1024;
const size_t kReadChunk = 256 * 1024;
// ReportWriteFailure prints at most one line per this many seconds and counts the failures in
// between.
const time_t kReportInterval = 60;  // seconds between two reports of write failures
const mode_t kFolderMode = 0750;
const mode_t kFileMode = 0600;

// Little-endian regardless of host byte order, so get32 reads back exactly what put32 wrote:
// 0x01020304 is stored as the bytes 04 03 02 01.
void put32(char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>(value >> (8 * i));
}

void put64(char* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<char>(value >> (8 * i));
}

uint32_t get32(const char* at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

uint64_t get64(const char* at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

uint32_t checksum(const char* bytes, size_t length, uLong seed = 0)
{
    return static_cast<uint32_t>(crc32(seed, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}

// A record is its checksum, then its length field and datagram, which the checksum covers in one run.
uint32_t recordChecksum(const char* record, size_t length)
{
    // The checksum skips its own four bytes and covers the length field and payload together, so a
    // damaged length fails the check just as damaged data does.
    return checksum(record + 4, 4 + length);
}

uint32_t recordLength(const char* record)
{
    return get32(record + 4);
}

void segmentName(uint64_t id, char* name, size_t size)
{
    // Sixteen lowercase, zero-padded hex digits: segment 26 is named 000000000000001a.seg.
    // parseSegmentName accepts only that exact form, so uppercase digits or the ".bad" names made
    // by ScanSegment are never listed as segments.
    snprintf(name, size, "%016" PRIx64 ".seg", id);
}

// The number of a segment file name, or false for any other name.
bool parseSegmentName(const char* name, uint64_t* id)
{
    if (strlen(name) != 20 || strcmp(name + 16, ".seg") != 0)
        return false;
    uint64_t value = 0;
    for (int i = 0; i < 16; ++i) {
        char c = name[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    *id = value;
    return true;
}

// Loops over short writes and EINTR; a write that returns 0 is reported as ENOSPC so the caller
// always finds a meaningful errno.
bool writeAll(int fd, const char* data, size_t length, uint64_t offset)
{
    while (length > 0) {
        ssize_t written = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

// Reads up to `length` bytes at `offset`; the count read, or -1.
ssize_t readAll(int fd, char* data, size_t length, uint64_t offset)
{
    // A short count means the file ended before `length` bytes; callers compare the count with
    // what they asked for.
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

const char* errorText(int error, char* buffer, size_t size)
{
    return strerror_r(error, buffer, size);
}

// Creates `folder` and the folders above it that are missing, with mode 0750.
void makeFolders(const String& folder)
{
    // Returns when mkdir succeeds or fails for any reason but ENOENT, such as an existing folder.
    // On ENOENT the parent is made first, then mkdir is retried: for /a/b/c with /a missing, /a,
    // /a/b and /a/b/c are made in that order. Errors are not reported here; OpenFolder's open
    // reports a folder that still cannot be used.
    if (mkdir(folder.c_str(), kFolderMode) == 0 || errno != ENOENT)
        return;
    size_t slash = folder.find_last_of('/');
    // A name with no slash, or only the root slash, has no parent left to create.
    if (slash == String::npos || slash == 0)
        return;
    makeFolders(folder.substr(0, slash));
    mkdir(folder.c_str(), kFolderMode);
}

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Orders positions by segment id first, then by offset within the segment.
bool precedes(const Spool::Position& a, const Spool::Position& b)
{
    return a.segment < b.segment || (a.segment == b.segment && a.offset < b.offset);
}

}  // namespace

// The read buffer holds a chunk plus one whole largest record, so a read started at any record's
// first byte holds that record in full. Nothing is opened until Open.
Spool::Spool(const char* source, const char* label, size_t maxRecord)
    : m_source(source),
      m_label(label),
      m_maxRecord(maxRecord),
      m_readBufferSize(kReadChunk + kRecordHeader + maxRecord),
      m_folderFd(-1),
      m_writeFd(-1),
      m_readFd(-1),
      m_readFdId(0),
      m_cursorFd(-1),
      m_maxBytes(0),
      m_segmentBytes(0),
      m_writeBuffer(nullptr),
      m_writeBuffered(0),
      m_bufferedRecords(0),
      m_readBuffer(nullptr),
      m_chunkId(0),
      m_chunkOffset(0),
      m_chunkLength(0),
      m_peeked(0),
      m_read{0, 0},
      m_consumed{0, 0},
      m_cursorWritten{0, 0},
      m_records(0),
      m_unread(0),
      m_diskBytes(0),
      m_lost(0),
      m_lastWriteReport(0),
      m_unreportedFailures(0)
{
}

Spool::~Spool()
{
    Close();
}

// ------------------------------------------------------------------------------------------------
// Opening and closing
// ------------------------------------------------------------------------------------------------

bool Spool::OpenFolder(const char* folder)
{
    m_folder = folder;
    // Trailing slashes are stripped, but "/" on its own is kept.
    while (m_folder.size() > 1 && m_folder.back() == '/')
        m_folder.pop_back();
    makeFolders(m_folder);

    char text[128];
    // O_NOFOLLOW refuses a folder that is itself a symbolic link.
    int fd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        sLog.Error(m_source, "%s spool folder %s cannot be opened: %s.", m_label, m_folder.c_str(),
                   errorText(errno, text, sizeof(text)));
        return false;
    }
    // The folder must belong to the effective user and be writable by no other user. The
    // exclusive, non-blocking flock is held on m_folderFd for as long as the spool is open, so a
    // second process opening the same folder is refused.
    struct stat st;
    const char* refusal = nullptr;
    if (fstat(fd, &st) != 0)
        refusal = "it cannot be read";
    else if (st.st_uid != geteuid())
        refusal = "it belongs to another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = "it is writable by other users (use mode 0700 or 0750)";
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        refusal = "another process uses it";
    if (refusal != nullptr) {
        sLog.Error(m_source, "%s spool folder %s cannot be used: %s.", m_label, m_folder.c_str(), refusal);
        close(fd);
        return false;
    }
    m_folderFd = fd;
    return true;
}

bool Spool::Open(const char* folder, uint64_t maxBytes, uint64_t segmentBytes)
{
    // Closing first releases any previous folder's lock and descriptors before this one is opened.
    Close();
    if (!OpenFolder(folder))
        return false;
    m_maxBytes = maxBytes;
    // A segment is always big enough for its header and one record of the largest size, so a
    // record that does not fit the current segment always fits a fresh one.
    m_segmentBytes = std::max<uint64_t>(segmentBytes, kSegmentHeader + kRecordHeader + m_maxRecord);
    m_records = 0;
    m_unread = 0;
    m_diskBytes = 0;
    m_lost = 0;
    m_segments.clear();

    Position cursor{0, 0};
    // Without a valid cursor every surviving record is counted as still to send and no segment is
    // deleted.
    const bool haveCursor = ReadCursor(&cursor);
    const uint64_t consumedOffset = ScanSegments(ListSegments(), haveCursor ? &cursor : nullptr);
    // When no segment survived the scan, a valid cursor's segment id is reused for the new one,
    // otherwise 1.
    if (!OpenWriteEnd(haveCursor && cursor.segment > 0 ? cursor.segment : 1)) {
        Close();
        return false;
    }

    m_writeBuffer = static_cast<char*>(OALLOC(kWriteBufferSize));
    m_readBuffer = static_cast<char*>(OALLOC(m_readBufferSize));
    m_writeBuffered = 0;
    m_bufferedRecords = 0;
    m_chunkLength = 0;
    m_peeked = 0;
    // Reading starts where consumption stopped: at the cursor's record boundary when the cursor's
    // segment was scanned, otherwise just after the oldest segment's header.
    m_consumed = Position{m_segments.front().id, consumedOffset};
    m_read = m_consumed;
    m_unread = m_records;
    m_cursorWritten = Position{0, 0};
    m_lastWriteReport = 0;
    m_unreportedFailures = 0;
    // m_cursorWritten was reset above, so the cursor file is rewritten with the starting position.
    WriteCursor();
    if (m_records != 0)
        sLog.Notice(m_source, "%s spool %s holds %" PRIu64 " log lines (%" PRIu64 " bytes) to send.",
                    m_label, m_folder.c_str(), m_records, m_diskBytes);
    return true;
}

bool Spool::ReadCursor(Position* cursor)
{
    // A missing cursor file returns false silently; only one that is short or fails its checksum
    // is reported.
    int cursorFd = openat(m_folderFd, kCursorName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (cursorFd < 0)
        return false;
    char bytes[kCursorSize];
    bool valid = readAll(cursorFd, bytes, kCursorSize, 0) == static_cast<ssize_t>(kCursorSize) &&
                 get32(bytes + 16) == checksum(bytes, 16);
    if (valid)
        *cursor = Position{get64(bytes), get64(bytes + 8)};
    else
        sLog.Error(m_source, "%s spool %s: its cursor is damaged; the spool is sent again from its start.", m_label,
                   m_folder.c_str());
    close(cursorFd);
    return valid;
}

Spool::SegmentIds Spool::ListSegments() const
{
    SegmentIds ids;
    // The descriptor is duplicated because closedir closes the one given to fdopendir, while
    // m_folderFd must stay open to keep the lock.
    int listFd = dup(m_folderFd);
    DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
        if (listFd >= 0)
            close(listFd);
    } else {
        while (struct dirent* entry = readdir(listing)) {
            uint64_t id;
            if (parseSegmentName(entry->d_name, &id))
                ids.push_back(id);
        }
        closedir(listing);
    }
    // Ascending ids give oldest-first order, which ScanSegments and m_segments rely on.
    std::sort(ids.begin(), ids.end());
    return ids;
}

uint64_t Spool::ScanSegments(const SegmentIds& ids, const Position* cursor)
{
    // Stays at the segment header unless the cursor's own segment is scanned successfully.
    uint64_t consumedOffset = kSegmentHeader;
    for (uint64_t id : ids) {
        char name[32];
        segmentName(id, name, sizeof(name));
        if (cursor != nullptr && id < cursor->segment) {
            unlinkat(m_folderFd, name, 0);  // wholly consumed before the last stop
            continue;
        }
        // Only the cursor's segment is counted from the cursor offset; later segments get no
        // position and count every record.
        uint64_t from = cursor != nullptr ? cursor->offset : 0;
        bool isCursorSegment = cursor != nullptr && id == cursor->segment;
        // A segment that cannot be read or has a foreign header returns false and is left out of
        // m_segments.
        if (ScanSegment(id, isCursorSegment ? &from : nullptr) && isCursorSegment)
            consumedOffset = from;
    }
    return consumedOffset;
}

bool Spool::OpenWriteEnd(uint64_t firstId)
{
    if (m_segments.empty() && !CreateSegment(firstId))
        return false;
    char lastName[32];
    segmentName(m_segments.back().id, lastName, sizeof(lastName));
    // Appends later go to this file at the size recorded for it, not at the file's end.
    m_writeFd = openat(m_folderFd, lastName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (m_writeFd < 0) {
        char text[128];
        sLog.Error(m_source, "%s spool %s: its last segment cannot be opened: %s.", m_label, m_folder.c_str(),
                   errorText(errno, text, sizeof(text)));
        return false;
    }
    return true;
}

bool Spool::ScanSegment(uint64_t id, uint64_t* consumedFrom)
{
    char name[32];
    segmentName(id, name, sizeof(name));
    char text[128];
    // Opened for writing as well, so that a damaged tail can be cut off below.
    int fd = openat(m_folderFd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sLog.Error(m_source, "%s spool %s: segment %s cannot be read: %s; it is left out.", m_label, m_folder.c_str(), name,
                   errorText(fd < 0 ? errno : EINVAL, text, sizeof(text)));
        if (fd >= 0)
            close(fd);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    char magic[kSegmentHeader];
    if (readAll(fd, magic, kSegmentHeader, 0) != static_cast<ssize_t>(kSegmentHeader) ||
        memcmp(magic, kSegmentMagic, kSegmentHeader) != 0) {
        // The ".bad" name no longer parses as a segment, so the file is not scanned again at the
        // next Open.
        String aside = String(name) + ".bad";
        renameat(m_folderFd, name, m_folderFd, aside.c_str());
        sLog.Error(m_source, "%s spool %s: %s is no spool segment; it is set aside as %s.", m_label, m_folder.c_str(), name,
                   aside.c_str());
        close(fd);
        return false;
    }

    // Walk the records with a buffer of whole chunks.
    char* buffer = static_cast<char*>(OALLOC(m_readBufferSize));
    uint64_t offset = kSegmentHeader;
    uint64_t chunkOffset = 0;
    size_t chunkLength = 0;
    uint64_t counted = 0;
    uint64_t countFrom = consumedFrom != nullptr ? *consumedFrom : 0;
    uint64_t lastBoundary = kSegmentHeader;  // the last record boundary at or before countFrom
    bool damaged = false;
    while (offset < size) {
        // The chunk is reloaded from the current record when its header or its whole body lies
        // past the chunk's end; the second test only runs when the header is inside the chunk.
        if (offset + kRecordHeader > chunkOffset + chunkLength ||
            offset + kRecordHeader + recordLength(buffer + (offset - chunkOffset)) > chunkOffset + chunkLength) {
            ssize_t got = readAll(fd, buffer, m_readBufferSize, offset);
            if (got < 0) {
                damaged = true;
                break;
            }
            chunkOffset = offset;
            chunkLength = static_cast<size_t>(got);
        }
        const char* record = buffer + (offset - chunkOffset);
        size_t available = static_cast<size_t>(chunkOffset + chunkLength - offset);
        uint32_t length = available >= kRecordHeader ? recordLength(record) : 0;
        // A zero or oversized length, a record running past the end of the file, or a checksum
        // mismatch marks the segment as damaged from this offset on.
        if (available < kRecordHeader || length == 0 || length > m_maxRecord || available < kRecordHeader + length ||
            get32(record) != recordChecksum(record, length)) {
            damaged = true;
            break;
        }
        // Records starting at or after countFrom are counted; lastBoundary keeps the last record
        // start at or before it. With records at 108, 208 and 308 and the cursor at 208,
        // lastBoundary is 208 and two records are counted.
        if (offset <= countFrom)
            lastBoundary = offset;
        if (offset >= countFrom)
            ++counted;
        offset += kRecordHeader + length;
    }
    OFREE(buffer);
    // When the walk ends at or before countFrom, such as a cursor at the segment's end, the
    // consumed position is the end of the valid records.
    if (offset <= countFrom)
        lastBoundary = offset;
    if (damaged) {
        sLog.Error(m_source, "%s spool %s: segment %s is damaged at offset %" PRIu64 ": %" PRIu64 " bytes cut.",
                   m_label, m_folder.c_str(), name, offset, size - offset);
        // The file is cut at the last whole record, and the recorded size is lowered to match so
        // that appends continue after it.
        if (ftruncate(fd, static_cast<off_t>(offset)) != 0)
            sLog.Error(m_source, "%s spool %s: segment %s cannot be cut: %s.", m_label, m_folder.c_str(), name,
                       errorText(errno, text, sizeof(text)));
        size = offset;
    }
    close(fd);
    if (consumedFrom != nullptr)
        *consumedFrom = lastBoundary;
    // A damaged segment is still kept, with its shortened size, since its leading records are
    // valid.
    m_segments.push_back(Segment{id, size});
    m_records += counted;
    m_diskBytes += size;
    return true;
}

bool Spool::CreateSegment(uint64_t id)
{
    char name[32];
    segmentName(id, name, sizeof(name));
    // O_TRUNC empties any existing file with this id; if the header cannot be written, the partial
    // file is removed.
    int fd = openat(m_folderFd, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0 || !writeAll(fd, kSegmentMagic, kSegmentHeader, 0)) {
        ReportWriteFailure("creating a segment", errno);
        if (fd >= 0) {
            close(fd);
            unlinkat(m_folderFd, name, 0);
        }
        return false;
    }
    close(fd);
    // The new segment becomes the newest entry; Rotate then opens it as the write end.
    m_segments.push_back(Segment{id, kSegmentHeader});
    m_diskBytes += kSegmentHeader;
    return true;
}

void Spool::Close()
{
    if (m_folderFd < 0)
        return;
    // Sync flushes the buffer and cursor first; the fdatasync calls then push both to disk before
    // their descriptors are closed.
    if (m_writeFd >= 0) {
        Sync();
        fdatasync(m_writeFd);
        if (m_cursorFd >= 0)
            fdatasync(m_cursorFd);
    }
    closeFd(m_cursorFd);
    closeFd(m_writeFd);
    closeFd(m_readFd);
    // Closing the folder descriptor drops the flock taken in OpenFolder.
    closeFd(m_folderFd);  // also releases the lock
    OFREE(m_writeBuffer);
    OFREE(m_readBuffer);
    m_writeBuffer = nullptr;
    m_readBuffer = nullptr;
    m_segments.clear();
}

// ------------------------------------------------------------------------------------------------
// Writing
// ------------------------------------------------------------------------------------------------

Spool::AppendResult Spool::Append(const char* data, size_t length)
{
    // A closed spool, an empty record or one longer than m_maxRecord is refused without touching
    // the counts.
    if (m_writeFd < 0 || length == 0 || length > m_maxRecord)
        return kFailed;
    size_t recordSize = kRecordHeader + length;
    // kFull leaves the spool unchanged; the limit counts what Bytes() reports plus this record.
    if (Bytes() + recordSize > m_maxBytes)
        return kFull;
    Segment& last = m_segments.back();
    // Rotation is triggered when the newest segment, its buffered bytes and this record together
    // would exceed m_segmentBytes.
    if (last.size + m_writeBuffered + recordSize > m_segmentBytes && !Rotate())
        return kFailed;
    if (m_writeBuffered + recordSize > kWriteBufferSize && !WriteBuffer())
        return kFailed;

    char* record = m_writeBuffer + m_writeBuffered;
    // The length field is filled in before the checksum because the checksum covers it.
    put32(record + 4, static_cast<uint32_t>(length));
    memcpy(record + kRecordHeader, data, length);
    put32(record, recordChecksum(record, length));
    m_writeBuffered += recordSize;
    ++m_bufferedRecords;
    // A buffered record counts as held and unread at once; Peek flushes the buffer when it reaches
    // such a record.
    ++m_records;
    ++m_unread;
    return kAppended;
}

bool Spool::WriteBuffer()
{
    if (m_writeBuffered == 0)
        return true;
    Segment& last = m_segments.back();
    // The buffer is written at the end of the segment's last whole record.
    if (writeAll(m_writeFd, m_writeBuffer, m_writeBuffered, last.size)) {
        last.size += m_writeBuffered;
        m_diskBytes += m_writeBuffered;
        m_writeBuffered = 0;
        m_bufferedRecords = 0;
        return true;
    }
    // Keep the file at its last whole record, and give up what the buffer held.
    int error = errno;
    // Should the cut fail, the next write goes over the partial record; a rest is cut at the next Open.
    int cut = ftruncate(m_writeFd, static_cast<off_t>(last.size));
    (void)cut;
    m_lost += m_bufferedRecords;
    m_records -= std::min(m_records, m_bufferedRecords);
    m_unread -= std::min(m_unread, m_bufferedRecords);
    m_writeBuffered = 0;
    m_bufferedRecords = 0;
    ReportWriteFailure("writing", error);
    return false;
}

bool Spool::Rotate()
{
    Segment& last = m_segments.back();
    // A segment holding only its header is kept, since m_segmentBytes guarantees it fits any
    // record.
    if (last.size + m_writeBuffered <= kSegmentHeader)
        return true;  // an empty segment takes any record
    // The buffer is flushed before switching, so buffered records land in the old segment in
    // order.
    if (!WriteBuffer())
        return false;
    uint64_t id = m_segments.back().id + 1;
    if (!CreateSegment(id))
        return false;
    char name[32];
    segmentName(id, name, sizeof(name));
    // CreateSegment closed its descriptor, so the new file is reopened; a failure removes the new
    // segment from the list and the folder.
    int fd = openat(m_folderFd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ReportWriteFailure("opening a new segment", errno);
        m_diskBytes -= m_segments.back().size;
        m_segments.pop_back();
        unlinkat(m_folderFd, name, 0);
        return false;
    }
    closeFd(m_writeFd);
    m_writeFd = fd;
    return true;
}

void Spool::ReportWriteFailure(const char* what, int error)
{
    time_t now = time(nullptr);
    // The first failure is printed; failures within kReportInterval seconds after it are only
    // counted and are included in the next line printed.
    if (m_lastWriteReport != 0 && now - m_lastWriteReport < kReportInterval) {
        ++m_unreportedFailures;
        return;
    }
    char text[128];
    sLog.Error(m_source, "%s spool %s: %s failed: %s (%" PRIu64 " more failures since the last report).",
               m_label, m_folder.c_str(), what, errorText(error, text, sizeof(text)), m_unreportedFailures);
    m_lastWriteReport = now;
    m_unreportedFailures = 0;
}

uint64_t Spool::TakeLost()
{
    // Returns the records dropped by failed writes since the previous call and resets the count.
    uint64_t lost = m_lost;
    m_lost = 0;
    return lost;
}

void Spool::WriteCursor()
{
    // Skips the write when the consumed position is unchanged since the last cursor written.
    if (m_folderFd < 0 || m_consumed == m_cursorWritten)
        return;
    if (m_cursorFd < 0)
        m_cursorFd = openat(m_folderFd, kCursorName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    char bytes[kCursorSize];
    put64(bytes, m_consumed.segment);
    put64(bytes + 8, m_consumed.offset);
    put32(bytes + 16, checksum(bytes, 16));
    // The cursor is overwritten in place at offset 0 at its fixed size; it reaches disk by
    // fdatasync only in Close.
    if (m_cursorFd < 0 || !writeAll(m_cursorFd, bytes, kCursorSize, 0))
        ReportWriteFailure("writing the cursor", errno);
    else
        m_cursorWritten = m_consumed;
}

// ------------------------------------------------------------------------------------------------
// Reading and consuming
// ------------------------------------------------------------------------------------------------

size_t Spool::Find(uint64_t id) const
{
    // Linear search over the segments; kNoSegment when the id is no longer listed.
    for (size_t i = 0; i < m_segments.size(); ++i)
        if (m_segments[i].id == id)
            return i;
    return kNoSegment;
}

int Spool::ReadFd(uint64_t id)
{
    // One read descriptor is cached per segment id; a failed open leaves -1, so the next call
    // tries to open the file again.
    if (m_readFd >= 0 && m_readFdId == id)
        return m_readFd;
    closeFd(m_readFd);
    char name[32];
    segmentName(id, name, sizeof(name));
    m_readFd = openat(m_folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    m_readFdId = id;
    return m_readFd;
}

const char* Spool::Peek(size_t* size)
{
    m_peeked = 0;
    while (m_unread != 0) {
        size_t index = Find(m_read.segment);
        if (index == kNoSegment) {  // only after outside damage: start again at the oldest segment
            m_read = Position{m_segments.front().id, kSegmentHeader};
            continue;
        }
        Segment& segment = m_segments[index];
        bool isLast = index + 1 == m_segments.size();
        // The newest segment's end includes bytes still in the write buffer.
        uint64_t end = segment.size + (isLast ? m_writeBuffered : 0);
        // At a segment's end reading moves to the next segment's first record; at the end of the
        // newest segment the loop stops.
        if (m_read.offset >= end) {
            if (isLast)
                break;
            m_read = Position{m_segments[index + 1].id, kSegmentHeader};
            continue;
        }
        // The record is served from the current chunk only when both its header and body lie
        // within it.
        bool inChunk = m_chunkId == m_read.segment && m_read.offset >= m_chunkOffset &&
                       m_read.offset + kRecordHeader <= m_chunkOffset + m_chunkLength;
        if (inChunk) {
            uint32_t length = recordLength(m_readBuffer + (m_read.offset - m_chunkOffset));
            inChunk = m_read.offset + kRecordHeader + length <= m_chunkOffset + m_chunkLength;
        }
        if (!inChunk) {
            // A record past the file's end sits in the write buffer, so the buffer is written and
            // the loop retries; a failed write empties the buffer, so this step is not repeated.
            if (isLast && m_writeBuffered != 0) {
                WriteBuffer();  // the record may end in the buffer
                continue;
            }
            int fd = ReadFd(m_read.segment);
            // Reads never go beyond the segment's recorded size.
            size_t want = static_cast<size_t>(std::min<uint64_t>(m_readBufferSize, segment.size - m_read.offset));
            ssize_t got = fd >= 0 ? readAll(fd, m_readBuffer, want, m_read.offset) : -1;
            m_chunkId = m_read.segment;
            m_chunkOffset = m_read.offset;
            // A read error leaves an empty chunk, which the check below treats as damage.
            m_chunkLength = got > 0 ? static_cast<size_t>(got) : 0;
        }
        const char* record = m_readBuffer + (m_read.offset - m_chunkOffset);
        size_t available = static_cast<size_t>(m_chunkOffset + m_chunkLength - m_read.offset);
        uint32_t length = available >= kRecordHeader ? recordLength(record) : 0;
        if (available < kRecordHeader || length == 0 || length > m_maxRecord || available < kRecordHeader + length ||
            get32(record) != recordChecksum(record, length)) {
            char name[32];
            segmentName(m_read.segment, name, sizeof(name));
            sLog.Error(m_source,
                       "%s spool %s: segment %s is damaged at offset %" PRIu64 ": the rest of it is skipped.",
                       m_label, m_folder.c_str(), name, m_read.offset);
            // Damage skips the rest of the segment: reading jumps to its end and then moves on to
            // the next segment.
            m_read.offset = segment.size;
            m_chunkLength = 0;
            continue;
        }
        // Peek does not move m_read, so calling it twice returns the same record; m_peeked holds
        // the record's full size for Advance.
        m_peeked = kRecordHeader + length;
        *size = length;
        return record + kRecordHeader;
    }
    // Having found no record, the unread count is set to 0 so that later calls return at once.
    m_unread = 0;
    return nullptr;
}

Spool::Position Spool::Advance()
{
    // Only a record returned by Peek is stepped over; a second Advance without a Peek in between
    // leaves the position where it is.
    if (m_peeked != 0) {
        m_read.offset += m_peeked;
        m_peeked = 0;
        if (m_unread != 0)
            --m_unread;
    }
    // The position just after the record, which is the value Consume expects once that record is
    // acknowledged.
    return m_read;
}

void Spool::Rewind()
{
    // Every record not yet consumed is counted as unread again and read a second time.
    m_read = m_consumed;
    m_unread = m_records;
    m_peeked = 0;
}

void Spool::Consume(const Position& end)
{
    // A repeated or stale acknowledgement must not count a record twice: with the count at 0 and nothing
    // unread, Sync would cut away records still waiting for their acknowledgement.
    if (!precedes(m_consumed, end) || precedes(m_read, end))
        return;
    // Each accepted call counts exactly one record as consumed, so positions must come from
    // Advance in order: after Advance returns p1 and then p2, Consume(p1) and then Consume(p2)
    // lower m_records by two, and a repeated Consume(p1) is ignored.
    m_consumed = end;
    if (m_records != 0)
        --m_records;
}

void Spool::ResetToEmpty()
{
    // Every segment except the newest is deleted, and the newest is cut back to its header, so the
    // folder holds no records.
    closeFd(m_readFd);
    while (m_segments.size() > 1) {
        char name[32];
        segmentName(m_segments.front().id, name, sizeof(name));
        unlinkat(m_folderFd, name, 0);
        m_diskBytes -= m_segments.front().size;
        m_segments.pop_front();
    }
    Segment& last = m_segments.back();
    // When the cut fails, the size is kept and reading and consumption are placed at the end of
    // the existing bytes.
    if (ftruncate(m_writeFd, static_cast<off_t>(kSegmentHeader)) == 0) {
        m_diskBytes -= last.size - kSegmentHeader;
        last.size = kSegmentHeader;
    }
    m_writeBuffered = 0;
    m_bufferedRecords = 0;
    m_chunkLength = 0;
    m_consumed = m_read = Position{last.id, last.size};
}

void Spool::Sync()
{
    if (m_writeFd < 0)
        return;
    // The reset runs only when no record is held or unread and some bytes beyond an empty header
    // exist; otherwise the buffer is just written.
    bool holdsBytes = m_segments.size() > 1 || m_segments.back().size + m_writeBuffered > kSegmentHeader;
    if (m_records == 0 && m_unread == 0 && holdsBytes)
        ResetToEmpty();
    else
        WriteBuffer();
    WriteCursor();
    // Segments wholly before the consumed position are no longer needed.
    while (m_segments.size() > 1 && m_segments.front().id < m_consumed.segment) {
        char name[32];
        segmentName(m_segments.front().id, name, sizeof(name));
        if (m_readFd >= 0 && m_readFdId == m_segments.front().id)
            closeFd(m_readFd);
        unlinkat(m_folderFd, name, 0);
        m_diskBytes -= m_segments.front().size;
        m_segments.pop_front();
    }
}
