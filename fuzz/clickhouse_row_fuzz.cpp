// The ClickHouse row encodings: any bytes as a spool record. A record that parses must encode back into
// the same bytes, and its RowBinary row must decode into the same fields (with a center name from the
// input's last bytes, so that names of every length meet the variable-length prefix).
#include <string.h>

#include "fuzz/FuzzSupport.h"
#include "scribehall/ClickHouseRow.h"

namespace {

// Reads RowBinary values off the front of a row; false once past its end.
class RowReader {
public:
    explicit RowReader(const String& row) : m_at(row.data()), m_left(row.size()) {}

    bool fixed(void* value, size_t size)
    {
        if (m_left < size)
            return false;
        memcpy(value, m_at, size);
        m_at += size;
        m_left -= size;
        return true;
    }
    bool string(String* value)
    {
        uint64_t length = 0;
        for (unsigned shift = 0;; shift += 7) {
            uint8_t byte;
            if (shift > 63 || !fixed(&byte, 1))
                return false;
            length |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        if (length > m_left)
            return false;
        value->assign(m_at, length);
        m_at += length;
        m_left -= length;
        return true;
    }
    bool done() const { return m_left == 0; }

private:
    const char* m_at;
    size_t m_left;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* record = reinterpret_cast<const char*>(data);
    ClickHouseRow row;
    if (!parseClickHouseRecord(record, size, &row))
        return 0;
    String encoded;
    appendClickHouseRecord(encoded, row);
    FUZZ_CHECK(encoded == String(record, size));

    const String center(record + size - size % 200, size % 200);
    String binary;
    appendClickHouseRowBinary(binary, row, center);
    RowReader reader(binary);
    uint32_t time;
    uint8_t type;
    String name, text, centerRead;
    uint64_t centerId, sequence;
    FUZZ_CHECK(reader.fixed(&time, 4) && reader.fixed(&type, 1) && reader.string(&name) && reader.string(&text)
               && reader.string(&centerRead) && reader.fixed(&centerId, 8) && reader.fixed(&sequence, 8)
               && reader.done());
    FUZZ_CHECK(time == row.time && type == row.type && centerId == row.centerId && sequence == row.sequence);
    FUZZ_CHECK(name == String(row.name, row.nameLength) && text == String(row.text, row.textLength));
    FUZZ_CHECK(centerRead == center);
    return 0;
}
