#pragma once
// The spool: an append-only queue of records on disk, so that what the relay has not yet delivered to
// the upstream log center, or the ClickHouse sink has not yet inserted, survives an outage, a restart and
// a crash of this center. The relay's records are datagrams; the text below speaks of the relay, and the
// sink uses the spool the same way with its rows.
//
// Layout. The spool folder holds segment files named by a 16-digit hexadecimal number ("%016llx.seg"),
// read in the order of their numbers, and one cursor file ("cursor"). A segment starts with the 8 bytes
// "SHSPOOL1" and continues with records:
//
//     u32 crc32 | u32 length (1 to the spool's maximum record) | length bytes of datagram  (little-endian)
//
// where the crc32 (zlib) covers the four length bytes and the datagram. The cursor file is
//
//     u64 segment | u64 offset | u32 crc32 of those 16 bytes      (all little-endian)
//
// and names the end of the consumed records: everything before it was acknowledged by the upstream center.
//
// Three positions move forward through the records: consumed <= read <= write end. Append adds at the
// write end (through a write buffer that Sync, a rotation or a read of buffered records writes out);
// Peek and Advance read records in order; Consume moves the consumed position to the end of a record
// once the upstream center acknowledged every record up to it; Rewind puts the read position back on
// the consumed one after a lost connection, so that what was sent but not acknowledged goes again.
// Sync writes the buffer out, writes the cursor, deletes segments that were wholly consumed, and cuts
// the spool back to one empty segment when everything was consumed.
//
// Crashes. Records reach the file when the buffer is written (at the latest at the next Sync), and the
// cursor at each Sync, without fsync: a crash of the process loses nothing the kernel has, a crash of the
// machine may lose more. On Open every segment is checked record by record; the first record whose
// length or checksum is wrong ends its segment: the file is cut there and the cut is reported, so a torn
// tail is never sent. Records acknowledged after the last written cursor are sent again after a crash.
//
// Safety. The folder is created with mode 0750 where missing; it must not be a symbolic link, must
// belong to the user running the server and must not be writable by group or others. Files are opened
// relative to the folder without following symbolic links and created with mode 0600. An exclusive lock
// on the folder keeps a second process off it.
//
// Users. The relay keeps datagrams here (records of at most kMaxRecord bytes); the ClickHouse sink keeps
// its rows in a spool of its own, whose records are longer. Each user names the source and the label of
// the spool's reports ("LogClient" and "Relay spool ..." for the relay).
//
// Failures (a folder that cannot be used, a write that fails, a full disk) are reported as error lines
// of the console log with the user's source; write failures at most once a minute. Records that could
// not be written are counted (TakeLost) and the spool goes on; nothing here ends the process.
//
// Threads: one thread at a time; the relay uses it from the log store's writer thread only, the sink
// under a lock of its own.

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <deque>

#include "Common/Memory/MemSTLAlloc.h"

class Spool {
public:
    static constexpr size_t kMaxRecord = 65535;  // bytes of one datagram: the relay's maximum record
    static constexpr size_t kRecordHeader = 8;   // length and checksum
    static constexpr size_t kSegmentHeader = 8;  // "SHSPOOL1"

    // A place in the spool: a segment number and a byte offset in that segment.
    struct Position {
        uint64_t segment;
        uint64_t offset;
        bool operator==(const Position& other) const { return segment == other.segment && offset == other.offset; }
        bool operator!=(const Position& other) const { return !(*this == other); }
    };

    enum AppendResult {
        kAppended,
        kFull,    // the spool holds its maximum size
        kFailed,  // a file could not be made or written (reported)
    };

    // Reports go out with the console log source `source` and begin with "<label> spool"; both texts
    // must outlive the spool. Records are 1 to `maxRecord` bytes.
    explicit Spool(const char* source = "LogClient", const char* label = "Relay", size_t maxRecord = kMaxRecord);
    ~Spool();  // Close
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Opens the spool in `folder`, creating it where missing, and takes up what an earlier run left in
    // it. `maxBytes` bounds the segment files together, `segmentBytes` one segment. False, reported, when
    // the folder cannot be used.
    bool Open(const char* folder, uint64_t maxBytes, uint64_t segmentBytes);
    // Syncs, writes the files through to the disk and closes them. The spool can be opened again.
    void Close();
    bool IsOpen() const { return m_folderFd >= 0; }

    // Adds one datagram of `length` bytes (1 to MaxRecord()) at the write end.
    AppendResult Append(const char* data, size_t length);

    // The next record after the read position, or null when every record was read. The bytes stay valid
    // until the next call on the spool. A damaged record is reported and the rest of its segment skipped.
    const char* Peek(size_t* size);
    // Moves the read position past the record that Peek returned; returns the end of that record.
    Position Advance();
    // Puts the read position back on the consumed position.
    void Rewind();
    // Marks the record that ends at `end` (a position that Advance returned) consumed; records are
    // consumed one at a time, in order. An end at or before the consumed position (a record acknowledged
    // twice) or past the read position (a record read before a Rewind, read again since) changes nothing.
    void Consume(const Position& end);
    // Writes the buffer and the cursor, releases consumed segments (see above). Cheap when nothing changed.
    void Sync();

    size_t MaxRecord() const { return m_maxRecord; }
    uint64_t Records() const { return m_records; }  // records not consumed
    bool HasUnread() const { return m_unread != 0; }
    uint64_t Bytes() const { return m_diskBytes + m_writeBuffered; }  // segment files with the buffer
    // Records lost to write failures since the last call.
    uint64_t TakeLost();

private:
    struct Segment {
        uint64_t id;
        uint64_t size;  // bytes in the file
    };
    typedef std::deque<Segment, Orvo::SA<Segment, Orvo::CategorisedAllocPolicy>> Segments;

    typedef Orvo::vector<uint64_t>::type SegmentIds;

    // The steps of Open, in order.
    bool OpenFolder(const char* folder);
    // Where the last run had consumed up to; false when there is no cursor or it is damaged (reported):
    // the spool is then sent again from its start.
    bool ReadCursor(Position* cursor);
    // The ids of the segment files in the folder, in order.
    SegmentIds ListSegments() const;
    // Deletes the segments wholly consumed before `cursor` (null: none) and checks the others
    // (ScanSegment). Returns the offset in the first segment where the consumed records end.
    uint64_t ScanSegments(const SegmentIds& ids, const Position* cursor);
    // Opens the last segment for appending, creating segment `firstId` when there is none. False, reported,
    // when that fails.
    bool OpenWriteEnd(uint64_t firstId);
    // Checks one segment from its start, cutting it at its first damaged record. Counts the records from
    // `consumedFrom` on (or all of them when consumedFrom is null) and moves *consumedFrom back to the last
    // record boundary at or before it. False when the file is no segment (set aside).
    bool ScanSegment(uint64_t id, uint64_t* consumedFrom);
    bool CreateSegment(uint64_t id);
    bool Rotate();
    bool WriteBuffer();
    void WriteCursor();
    static const size_t kNoSegment = ~static_cast<size_t>(0);
    // The index of segment `id` in m_segments, or kNoSegment.
    size_t Find(uint64_t id) const;
    int ReadFd(uint64_t id);
    void ResetToEmpty();
    void ReportWriteFailure(const char* what, int error);

    const char* m_source;
    const char* m_label;
    size_t m_maxRecord;
    size_t m_readBufferSize;  // a chunk and one whole record
    String m_folder;
    int m_folderFd;
    int m_writeFd;         // the last segment
    int m_readFd;          // the segment m_readFdId, or -1
    uint64_t m_readFdId;
    int m_cursorFd;        // the cursor file, opened on first write
    Segments m_segments;   // oldest first; the last is written
    uint64_t m_maxBytes;
    uint64_t m_segmentBytes;

    char* m_writeBuffer;
    size_t m_writeBuffered;
    uint64_t m_bufferedRecords;

    char* m_readBuffer;        // a chunk of one segment
    uint64_t m_chunkId;
    uint64_t m_chunkOffset;
    size_t m_chunkLength;
    size_t m_peeked;           // record bytes of the last Peek, 0 for none

    Position m_read;
    Position m_consumed;
    Position m_cursorWritten;  // what the cursor file holds
    uint64_t m_records;
    uint64_t m_unread;
    uint64_t m_diskBytes;
    uint64_t m_lost;
    time_t m_lastWriteReport;
    uint64_t m_unreportedFailures;
};
