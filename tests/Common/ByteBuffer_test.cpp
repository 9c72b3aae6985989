/*
 * Checks ByteBuffer and ByteStorage through their public calls. Appends land little-endian at the
 * write position and survive reallocation even when they copy from the buffer's own bytes. put
 * writes only inside the size and prints one line with the opcode when it refuses. Reads past the
 * size give zeros but still advance. clear keeps the capacity while clearMemory frees it. Each
 * test builds its own buffer.
 */
#include "Common/ByteBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const ByteBuffer& buffer)
{
    return std::vector<uint8_t>(buffer.contents(), buffer.contents() + buffer.size());
}

TEST(ByteBufferTest, AppendsLittleEndianAtTheWritePosition)
{
    ByteBuffer buffer;
    EXPECT_TRUE(buffer.append<uint32_t>(0x01020304));
    EXPECT_TRUE(buffer.append<int16_t>(-2));
    EXPECT_TRUE(buffer.append("ab", 2));
    // 0x01020304 is stored as 04 03 02 01, and -2 as an int16 as FE FF.
    EXPECT_EQ(bytesOf(buffer), (std::vector<uint8_t>{4, 3, 2, 1, 0xFE, 0xFF, 'a', 'b'}));
    EXPECT_EQ(buffer.wpos(), 8u);
    EXPECT_EQ(buffer.rpos(), 0u);
}

TEST(ByteBufferTest, AppendFromItsOwnBytesSurvivesGrowth)
{
    ByteBuffer buffer;
    buffer.append("abc", 3);
    for (int i = 0; i < 12; ++i)  // each append doubles the size and outgrows the capacity
        ASSERT_TRUE(buffer.append(buffer.contents(), buffer.size()));
    // Three bytes doubled twelve times: 3 << 12 = 12288.
    ASSERT_EQ(buffer.size(), 3u << 12);
    for (size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer.contents()[i], "abc"[i % 3]) << i;
}

TEST(ByteBufferTest, PutWritesInsideTheSizeOnly)
{
    ByteBuffer buffer;
    buffer.appendZeros(8);
    EXPECT_TRUE(buffer.put<uint32_t>(4, 0xAABBCCDD));
    EXPECT_TRUE(buffer.put<uint8_t>(0, 1));
    testing::internal::CaptureStdout();
    // Offset 5 plus 4 bytes reaches 9, past the size of 8. SIZE_MAX must be refused even though
    // adding the type's size to it would wrap round to a small number.
    EXPECT_FALSE(buffer.put<uint32_t>(5, 1));
    EXPECT_FALSE(buffer.put<uint8_t>(8, 1));
    EXPECT_FALSE(buffer.put<uint8_t>(SIZE_MAX, 1));
    // The opcode is printed in the error line, so this failure prints 300 where the earlier ones
    // printed 0.
    buffer.SetOpcode(300);
    EXPECT_FALSE(buffer.put<double>(1, 1.0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "world packet put error 0 \nworld packet put error 0 \nworld packet put error 0 \n"
              "world packet put error 300 \n");
    // Only the two puts that fit changed bytes, and put never moved the write position.
    EXPECT_EQ(bytesOf(buffer), (std::vector<uint8_t>{1, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA}));
    EXPECT_EQ(buffer.wpos(), 8u);
}

TEST(ByteBufferTest, ReadsAreLenient)
{
    ByteBuffer buffer;
    buffer.append<uint16_t>(0x0102);
    buffer.append<uint8_t>(3);
    EXPECT_EQ(buffer.read<uint16_t>(), 0x0102);
    // After two bytes are read, a uint32 needs four more but only one is left. The read yields 0
    // and rpos still goes from 2 to 6.
    EXPECT_EQ(buffer.read<uint32_t>(), 0u) << "past the size reads 0";
    EXPECT_EQ(buffer.rpos(), 6u) << "and still advances";
    buffer.rpos(2);
    uint8_t bytes[2] = {9, 9};
    // Two bytes from offset 2 run past the size of 3, so both come out 0, even the 3 at offset 2:
    // the whole read is refused rather than cut short.
    buffer.read(bytes, 2);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    buffer.rpos(2);
    buffer.read(bytes, 1);
    EXPECT_EQ(bytes[0], 3);
}

TEST(ByteBufferTest, ClearKeepsCapacityClearMemoryReleasesIt)
{
    ByteBuffer buffer(ByteBuffer::DEFAULT_SIZE);
    EXPECT_EQ(buffer.Capacity(), 4096u);
    buffer.append("abc", 3);
    buffer.read<uint8_t>();
    buffer.clear();
    EXPECT_EQ(buffer.size() + buffer.rpos() + buffer.wpos(), 0u);
    EXPECT_EQ(buffer.Capacity(), 4096u);
    buffer.clearMemory();
    EXPECT_EQ(buffer.Capacity(), 0u);
    EXPECT_TRUE(buffer.append("x", 1));
}

TEST(ByteBufferTest, StorageResizeZeroesGrownBytes)
{
    ByteStorage storage;
    // The capacity keeps 0xEE after clear, so a later resize shows whether it zeroes the grown
    // bytes.
    storage.grow(4);
    memset(storage.data(), 0xEE, 4);
    storage.clear();
    storage.resize(4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(storage.data()), 4), std::string(4, '\0'));
    // reserve sets the capacity to exactly 100 and leaves the size at 4.
    storage.reserve(100);
    EXPECT_EQ(storage.capacity(), 100u);
    EXPECT_EQ(storage.size(), 4u);
}

}  // namespace
