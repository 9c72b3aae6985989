#pragma once
// The log datagram's rules, as one pure function: what one received datagram asks of the log store.
//
// A datagram (the bytes of one ENet packet, read up to its first NUL) is either
//   - a command: ">" and a decimal number (LOGCMD_FLUSH = 1 writes out the open files; any other number,
//     or none, does nothing), or
//   - a line: a type digit, a log name, the first "|" and the text. The name is 2 to 255 bytes without a
//     "/"; the type digit and the name together are the log key. The line goes to the file
//     name_YYYYMMDD.log, so a name that leaves no room for "_YYYYMMDD.log" within the system's 255-byte
//     file-name limit (243 to 255 bytes) is dropped by rule too.
// Everything else is dropped, with the reason. Whether the type has a root directory is the store's
// configuration, not a rule of the datagram: the store drops such lines as kDropNoRoot.
//
// parseDatagram keeps no state, allocates nothing and reads only the `length` bytes it is given; the
// views it returns point into them.

#include <stddef.h>

enum LogCmd {
    LOGCMD_FLUSH = 1,
};

enum DatagramKind {
    kDatagramLine,
    kDatagramCommand,
    kDatagramDropped,
};

enum DropReason {
    kDropNone,
    kDropEmpty,               // no byte before the first NUL
    kDropTooLong,             // kMaxDatagramLength bytes or more
    kDropNoBar,               // no "|"
    kDropNameLength,          // a name below 2 or above 255 bytes
    kDropBadType,             // the first byte is not a digit
    kDropSlashInName,         // the name holds a "/"
    kDropNameTooLongForFile,  // name_YYYYMMDD.log would pass the 255-byte file-name limit
    kDropNoRoot,              // (the store's rule) the type has no root directory
    kDropReasonCount,
};

// The name of a drop reason for reports and metrics ("empty", "too_long", ...).
const char* dropReasonName(DropReason reason);

struct Datagram {
    DatagramKind kind;
    DropReason reason;  // kDropNone unless kind is kDatagramDropped
    int type;           // the type digit's value (lines)
    const char* key;    // type digit and name (lines)
    size_t keyLength;
    const char* name;   // the name alone (lines; also set for names dropped as too long for a file)
    size_t nameLength;
    const char* text;   // the text after the first "|" (lines)
    size_t textLength;
    long command;       // the number after ">", 0 when none (commands)
};

const size_t kMaxDatagramLength = 65536;  // datagrams of this length or more are dropped
const size_t kMinLogName = 2;
const size_t kMaxLogName = 255;
const size_t kMaxFileName = 255;          // the file-name limit of the file systems the logs live on
const size_t kDayFileSuffix = 13;         // "_YYYYMMDD.log"

// What `length` bytes of `data` (data may be null when length is 0) ask of the store. A NUL among them
// ends the datagram there.
Datagram parseDatagram(const char* data, size_t length);
