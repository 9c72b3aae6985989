// The string readers of a packet and the string buffer they fill: the input is a packet's bytes (a
// 16-bit length, then the bytes), then operations, one byte each with their operands, on that packet, a
// string buffer and a second packet: short and big string reads, frame reads (into the second packet or
// the packet itself), moves of the read position, and the buffer's replace.
#include "Common/LStdString.h"
#include "Common/LWorldPacket.h"
#include "fuzz/FuzzSupport.h"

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
            packet.ReadPacket(frame);
            break;
        case 3:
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
