// The string readers of a packet and the string buffer they fill: the input is a packet's bytes (a
// 16-bit length, then the bytes), then operations, one byte each with their operands, on that packet, a
// string buffer and a second packet: short and big string reads, frame reads (into the second packet or
// the packet itself), moves of the read position, and the buffer's replace.
#include <string.h>

#include "Common/LStdString.h"
#include "Common/LWorldPacket.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Whether the frame at the read position announces at most 64 KiB more than the packet holds. A frame
// read is lenient: bytes past the size read as zeros, up to the largest frame length (150 MB), and
// zeroing that much for every such input would slow the target to a few inputs a second. The lenient
// path is still taken, with shorter runs of zeros.
bool modestFrame(const WorldPacket& packet)
{
    if (packet.rpos() + 4 > packet.size())
        return true;
    uint32_t length;
    memcpy(&length, packet.contents() + packet.rpos(), 4);
    return length <= packet.size() - packet.rpos() + 65536;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::startRuntime();
    fuzz::Input input(data, size);
    const std::string bytes = input.bytes(input.u16());
    WorldPacket packet(3);
    packet.append(bytes.data(), bytes.size());
    WorldPacket frame;
    StdString text;
    while (!input.empty()) {
        switch (input.byte() % 7) {
        case 0: {
            const size_t before = packet.rpos();
            packet.ReadBinary(text);
            FUZZ_CHECK(packet.rpos() == before + 2 + text.size());
            break;
        }
        case 1: {
            const size_t before = packet.rpos();
            if (packet.ReadBigString(text)) {
                FUZZ_CHECK(text.size() <= WorldPacket::kMaxBigString);
                FUZZ_CHECK(packet.rpos() == before + 4 + text.size() && packet.rpos() <= packet.size());
            } else {
                FUZZ_CHECK(text.empty() && packet.rpos() == before);
            }
            break;
        }
        case 2:
            if (modestFrame(packet))
                packet.ReadPacket(frame);
            break;
        case 3:
            if (modestFrame(packet))
                packet.ReadPacket(packet);
            break;
        case 4:
            // Scripts and peers reach positions of 32 bits.
            packet.rpos(input.u32() % (packet.size() + 16));
            break;
        case 5: {
            const unsigned pos = input.below(text.size() + 4);
            const unsigned count = input.u32();
            const std::string with = input.shortString();
            const String old = text;
            if (text.Replace(pos, count, with.c_str())) {
                const size_t cut = std::min<size_t>(count, old.size() - pos);
                FUZZ_CHECK(text == old.substr(0, pos) + with.c_str() + old.substr(pos + cut));
            } else {
                FUZZ_CHECK(pos > old.size() && text == old);
            }
            break;
        }
        case 6:
            frame.ReadBinary(text);
            break;
        }
    }
    return 0;
}
