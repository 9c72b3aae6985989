#include "Common/Network/ReadBuffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

const size_t kBase = ReadBuffer::kBaseCapacity;
const size_t kLargestFrame = 4 + 0x500000;  // a server frame of the largest size, its size field included

// The bytes of a test frame: position-dependent, so a lost or moved byte shows.
char patternAt(size_t i)
{
    return static_cast<char>(i * 131 + (i >> 9));
}

// A frame of `length` bytes arrives `chunk` bytes at a time (less when the room is smaller); after every
// MakeRoom the capacity must be earned by the bytes held, and the budget must hold exactly the growth.
struct Arrival {
    size_t frameLength;
    size_t chunk;
};

}  // namespace

TEST(ReadBufferTest, GrowsWithArrivedBytesOnlyAndShrinksAfterTheFrame)
{
    const Arrival arrivals[] = {
        {1000, 1000}, {kBase, 7919}, {kBase + 1, 65536}, {100000, 1}, {kLargestFrame, 7919}, {kLargestFrame, 1 << 20},
    };
    for (const Arrival& a : arrivals) {
        PartialFrameBudget budget(64 << 20);
        ReadBuffer buffer(budget);
        size_t arrived = 0;
        while (arrived < a.frameLength) {
            ASSERT_EQ(buffer.MakeRoom(arrived >= 4 ? a.frameLength : 0), ReadBuffer::kRoomReady);
            // Doubling from what filled the block: never more than twice what is held plus the room asked.
            EXPECT_LE(buffer.Capacity(), std::max(kBase, 2 * (buffer.Size() + ReadBuffer::kMinRoom)))
                << a.frameLength << " at " << arrived;
            EXPECT_LE(buffer.Capacity(), std::max(kBase, (a.frameLength + 4095) / 4096 * 4096)) << a.frameLength;
            EXPECT_EQ(budget.Held(), buffer.Charged());
            const size_t n = std::min({a.chunk, buffer.RoomSize(), a.frameLength - arrived});
            ASSERT_GT(n, 0u);
            for (size_t i = 0; i < n; ++i)
                buffer.Room()[i] = patternAt(arrived + i);
            buffer.Filled(n);
            arrived += n;
        }
        ASSERT_EQ(buffer.Size(), a.frameLength);
        for (size_t i = 0; i < a.frameLength; ++i)
            ASSERT_EQ(buffer.Data()[i], patternAt(i)) << a.frameLength << " byte " << i;

        buffer.Consume(a.frameLength);
        buffer.Trim();
        EXPECT_EQ(buffer.Capacity(), kBase) << a.frameLength;
        EXPECT_EQ(budget.Held(), 0u) << a.frameLength;
    }
}

// A size field announcing the largest frame, and nothing more, costs the base block and no budget.
TEST(ReadBufferTest, AnnouncedSizeAloneCostsNothing)
{
    PartialFrameBudget budget(1);
    ReadBuffer buffer(budget);
    ASSERT_EQ(buffer.MakeRoom(0), ReadBuffer::kRoomReady);
    memcpy(buffer.Room(), "\x00\x50\x00\x00", 4);
    buffer.Filled(4);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(buffer.MakeRoom(kLargestFrame), ReadBuffer::kRoomReady);
    EXPECT_EQ(buffer.Capacity(), kBase);
    EXPECT_EQ(budget.Held(), 0u);
}

// Growth the budget cannot cover is refused with nothing changed; another buffer's release makes room.
TEST(ReadBufferTest, GrowthPastTheBudgetIsRefusedAndChangesNothing)
{
    PartialFrameBudget budget(3 * kBase);
    ReadBuffer first(budget), second(budget);
    auto fill = [](ReadBuffer& buffer) {
        while (buffer.MakeRoom(kLargestFrame) == ReadBuffer::kRoomReady) {
            memset(buffer.Room(), 'x', buffer.RoomSize());
            buffer.Filled(buffer.RoomSize());
        }
    };
    fill(first);  // 64 KiB -> 128 KiB -> 256 KiB: 3 * 64 KiB of growth, then 512 KiB is refused
    EXPECT_EQ(first.Capacity(), 4 * kBase);
    EXPECT_EQ(first.Wanted(), 8 * kBase);
    EXPECT_EQ(budget.Held(), 3 * kBase);
    EXPECT_EQ(first.Size(), 4 * kBase);
    EXPECT_EQ(first.MakeRoom(kLargestFrame), ReadBuffer::kOverBudget);
    EXPECT_EQ(first.Capacity(), 4 * kBase);

    fill(second);  // nothing left: stays at the base block
    EXPECT_EQ(second.Capacity(), kBase);
    EXPECT_EQ(second.MakeRoom(kLargestFrame), ReadBuffer::kOverBudget);

    first.Free();
    EXPECT_EQ(budget.Held(), 0u);
    EXPECT_EQ(second.MakeRoom(kLargestFrame), ReadBuffer::kRoomReady);
    EXPECT_EQ(second.Capacity(), 2 * kBase);
    EXPECT_EQ(budget.Held(), kBase);
}

// Trim keeps a large block while what is held needs it, and the bytes survive the move.
TEST(ReadBufferTest, TrimKeepsWhatIsHeld)
{
    PartialFrameBudget budget;
    ReadBuffer buffer(budget);
    const size_t total = 3 * kBase;
    size_t arrived = 0;
    while (arrived < total) {
        ASSERT_EQ(buffer.MakeRoom(kLargestFrame), ReadBuffer::kRoomReady);
        const size_t n = std::min(buffer.RoomSize(), total - arrived);
        for (size_t i = 0; i < n; ++i)
            buffer.Room()[i] = patternAt(arrived + i);
        buffer.Filled(n);
        arrived += n;
    }
    const size_t grown = buffer.Capacity();
    buffer.Consume(2 * kBase);  // a whole frame went; a kBase-sized rest still fills the base block
    buffer.Trim();
    EXPECT_EQ(buffer.Capacity(), grown);
    buffer.Consume(ReadBuffer::kMinRoom);
    buffer.Trim();
    EXPECT_EQ(buffer.Capacity(), kBase);
    EXPECT_EQ(budget.Held(), 0u);
    ASSERT_EQ(buffer.Size(), kBase - ReadBuffer::kMinRoom);
    for (size_t i = 0; i < buffer.Size(); ++i)
        ASSERT_EQ(buffer.Data()[i], patternAt(2 * kBase + ReadBuffer::kMinRoom + i)) << i;
}
