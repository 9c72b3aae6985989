/*
 * Turns the bytes of one received datagram into a Datagram record: a command with its number, a
 * log line with views into those bytes, or a drop with its reason. parseDatagram checks the rules
 * in a fixed order, so the first rule that fails names the reason, and dropReasonName gives each
 * reason the label used in metrics.
 */
#include "scribehall/Datagram.h"

#include <stdlib.h>
#include <string.h>

const char* dropReasonName(DropReason reason)
{
    switch (reason) {
    case kDropNone:
        return "none";
    case kDropEmpty:
        return "empty";
    case kDropTooLong:
        return "too_long";
    case kDropNoBar:
        return "no_bar";
    case kDropNameLength:
        return "name_length";
    case kDropBadType:
        return "bad_type";
    case kDropSlashInName:
        return "slash_in_name";
    case kDropNameTooLongForFile:
        return "name_too_long_for_file";
    case kDropNoRoot:
        return "no_root";
    // kDropReasonCount only marks the end of the enum; like any out-of-range value it falls
    // through to "unknown".
    case kDropReasonCount:
        break;
    }
    return "unknown";
}

namespace {

Datagram dropped(DropReason reason)
{
    Datagram result = Datagram();
    result.kind = kDatagramDropped;
    result.reason = reason;
    return result;
}

// The number after ">" as strtol reads it, from bytes that are not NUL-terminated.
long commandNumber(const char* digits, size_t length)
{
    char text[32];
    // At most 31 bytes are copied, which leaves room for the terminator; strtol stops at the first
    // non-digit, so ">" alone or ">x" gives 0.
    size_t copied = length < sizeof(text) - 1 ? length : sizeof(text) - 1;
    memcpy(text, digits, copied);
    text[copied] = '\0';
    return strtol(text, nullptr, 10);
}

}  // namespace

Datagram parseDatagram(const char* data, size_t length)
{
    if (length == 0 || data == nullptr)
        return dropped(kDropEmpty);
    // A NUL inside the bytes ends the datagram, so every later check uses the length before it.
    length = strnlen(data, length);
    if (length == 0)
        return dropped(kDropEmpty);
    if (length >= kMaxDatagramLength)
        return dropped(kDropTooLong);

    if (data[0] == '>') {
        Datagram result = Datagram();
        result.kind = kDatagramCommand;
        result.command = commandNumber(data + 1, length - 1);
        return result;
    }

    const char* bar = static_cast<const char*>(memchr(data, '|', length));
    if (bar == nullptr)
        return dropped(kDropNoBar);
    // Example: for "0ab|hello" (9 bytes) the bar is at offset 3, so nameLength is 2. When the bar
    // is the first byte this wraps around, and the bar == data test below catches that case.
    size_t nameLength = static_cast<size_t>(bar - data) - 1;
    if (bar == data || nameLength < kMinLogName || nameLength > kMaxLogName)
        return dropped(kDropNameLength);
    if (data[0] < '0' || data[0] > '9')
        return dropped(kDropBadType);
    if (memchr(data + 1, '/', nameLength) != nullptr)
        return dropped(kDropSlashInName);

    Datagram result = Datagram();
    result.name = data + 1;
    result.nameLength = nameLength;
    // kDayFileSuffix is 13, so names of 243 bytes or more are dropped here, with name still set
    // for the report.
    if (nameLength + kDayFileSuffix > kMaxFileName) {
        result.kind = kDatagramDropped;
        result.reason = kDropNameTooLongForFile;
        return result;
    }
    result.kind = kDatagramLine;
    result.type = data[0] - '0';
    result.key = data;
    result.keyLength = nameLength + 1;
    result.text = bar + 1;
    // The length minus the type digit, the name and the bar: for "0ab|hello" this is 9 - 2 - 2 =
    // 5.
    result.textLength = length - nameLength - 2;
    return result;
}
