// The spool's scan of what an earlier run left and its cursor. The input describes the folder: the
// spool's user (the relay, or the ClickHouse sink with its longer records and row records), up to four
// segment files (a number, a 16-bit length, the bytes) and a cursor file; the spool opens it and then
// follows operations, one byte each: read a record, acknowledge what was read, go back to the
// acknowledged place, sync, append. Every record handed out must have a length the spool allows.
#include <stdio.h>

#include "fuzz/FuzzSupport.h"
#include "scribehall/ClickHouseRow.h"
#include "scribehall/Datagram.h"
#include "scribehall/Spool.h"

namespace {

const uint64_t kSegmentSizes[] = {64, 4096, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::startRuntime();
    fuzz::Input input(data, size);
    const uint8_t layout = input.byte();
    const bool sink = layout & 1;
    const uint64_t segmentBytes = kSegmentSizes[(layout >> 1) % 3];
    const std::string folder = fuzz::freshFolder("spool");
    for (int segments = (layout >> 3) & 3; segments > 0; --segments) {
        char name[32];
        snprintf(name, sizeof(name), "spool/%016llx.seg", static_cast<unsigned long long>(input.byte()));
        const std::string bytes = input.bytes(input.u16());
        fuzz::writeFile(name, bytes.data(), bytes.size());
    }
    if (layout & 0x20) {
        const std::string cursor = input.bytes(20);
        fuzz::writeFile("spool/cursor", cursor.data(), cursor.size());
    }

    Spool spool(sink ? "ClickHouse" : "LogClient", sink ? "ClickHouse" : "Relay",
                sink ? kClickHouseRecordHeader + kMaxDatagramLength : Spool::kMaxRecord);
    FUZZ_CHECK(spool.Open(folder.c_str(), 1 << 22, segmentBytes));
    Spool::Position end{0, 0};
    bool advanced = false;
    while (!input.empty()) {
        switch (input.byte() % 5) {
        case 0: {
            size_t length = 0;
            const char* record = spool.Peek(&length);
            if (record == nullptr)
                break;
            FUZZ_CHECK(length >= 1 && length <= spool.MaxRecord());
            if (sink) {
                ClickHouseRow row;
                if (parseClickHouseRecord(record, length, &row))
                    FUZZ_CHECK(row.name + row.nameLength + row.textLength == record + length);
            }
            end = spool.Advance();
            advanced = true;
            break;
        }
        case 1:
            if (advanced)
                spool.Consume(end);
            break;
        case 2:
            spool.Rewind();
            advanced = false;  // what was read before goes again; its ends are not acknowledged
            break;
        case 3:
            spool.Sync();
            break;
        case 4: {
            const std::string datagram = input.shortString();
            if (!datagram.empty())
                spool.Append(datagram.data(), datagram.size());
            break;
        }
        }
    }
    // The unread records all come out whole.
    size_t length = 0;
    uint64_t left = 0;
    while (spool.Peek(&length) != nullptr) {
        FUZZ_CHECK(length >= 1 && length <= spool.MaxRecord());
        spool.Advance();
        FUZZ_CHECK(++left <= spool.Records());
    }
    FUZZ_CHECK(!spool.HasUnread());
    spool.Close();
    return 0;
}
