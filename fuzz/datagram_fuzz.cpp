// The log datagram's rules: any bytes a peer sends as one datagram.
#include "fuzz/FuzzSupport.h"
#include "scribehall/Datagram.h"

namespace {

// The view lies inside the datagram's bytes.
bool inside(const char* view, size_t length, const char* data, size_t size)
{
    // Never forms view + length, so a huge length cannot wrap the pointer: length is bounded by
    // size first, then the offset by size - length.
    return view >= data && length <= size && view - data <= static_cast<ptrdiff_t>(size - length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const char* data = reinterpret_cast<const char*>(bytes);
    // An empty input is passed as a null pointer, so that case is fuzzed too.
    const Datagram datagram = parseDatagram(size == 0 ? nullptr : data, size);
    FUZZ_CHECK(dropReasonName(datagram.reason) != nullptr);
    switch (datagram.kind) {
    case kDatagramLine:
        FUZZ_CHECK(datagram.reason == kDropNone);
        FUZZ_CHECK(datagram.type >= 0 && datagram.type <= 9);
        FUZZ_CHECK(inside(datagram.key, datagram.keyLength, data, size));
        FUZZ_CHECK(inside(datagram.text, datagram.textLength, data, size));
        // The key is the name with one byte in front of it, so name starts one past key and the
        // key is one byte longer.
        FUZZ_CHECK(datagram.name == datagram.key + 1 && datagram.keyLength == datagram.nameLength + 1);
        FUZZ_CHECK(datagram.nameLength >= kMinLogName && datagram.nameLength <= kMaxLogName);
        FUZZ_CHECK(datagram.nameLength + kDayFileSuffix <= kMaxFileName);
        // Text starts right after the name and one separator byte, and that byte must be '|'.
        FUZZ_CHECK(datagram.text == datagram.name + datagram.nameLength + 1 && datagram.text[-1] == '|');
        for (size_t i = 0; i < datagram.nameLength; ++i)
            FUZZ_CHECK(datagram.name[i] != '/' && datagram.name[i] != '|' && datagram.name[i] != '\0');
        break;
    case kDatagramCommand:
        // Reading data[0] relies on a command never coming from an empty datagram.
        FUZZ_CHECK(datagram.reason == kDropNone && data[0] == '>');
        break;
    case kDatagramDropped:
        FUZZ_CHECK(datagram.reason != kDropNone && datagram.reason < kDropReasonCount);
        break;
    }
    return 0;
}
