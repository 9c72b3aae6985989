/*
 * Tests for SocketMsg: the bytes each factory writes, the compression and encryption of client
 * frames, the size limits, and how reference counting frees or caches the message block. Frames
 * are checked only through the bytes `wire()` returns, and the file's helpers decode them. A
 * client frame starts with a 2-byte big-endian size and then a 2-byte little-endian opcode. Memory
 * is checked through the MemTracker: `_getAllocSize` gives -1 once a block is freed, and
 * `getTotalMemoryAllocated` shows the caches being emptied when threads exit.
 */
#include "Common/Network/SocketMsg.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common/Memory/MemJeAlloc.h"
#include "Common/Memory/MemTracker.h"
#include "Common/NGLog.h"
#include "Common/Network/Xxtea.h"
#include "tests/Common/Network/NetTestSupport.h"

using namespace nettest;

namespace {

// Each test gets a new CLog in SetUp and deletes it in TearDown, so no log outlives its test.
class SocketMsgTest : public testing::Test {
protected:
    void SetUp() override { log = ONEW CLog(); }
    void TearDown() override { delete log; }
    CLog* log;
};

// Inflates into a buffer of expectedLength bytes, then shrinks it to the length uncompress
// reports. The caller must pass at least the true plain size, or uncompress fails the EXPECT.
std::string inflate(const std::string& compressed, size_t expectedLength)
{
    std::string out(expectedLength, '\0');
    uLongf length = expectedLength;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&out[0]), &length,
                         reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
              Z_OK);
    out.resize(length);
    return out;
}

// Returns the plain bytes as a string and frees the buffer that xxteaDecrypt allocated. If
// decryption fails, it returns an empty string after the test has already been marked failed.
std::string decrypt(const std::string& body, unsigned char* key)
{
    int length = 0;
    char* plain = static_cast<char*>(xxteaDecrypt(body.data(), static_cast<int>(body.size()), key, &length));
    EXPECT_NE(plain, nullptr);
    std::string out = plain != nullptr ? std::string(plain, static_cast<size_t>(length)) : std::string();
    OFREE(plain);
    return out;
}

// Reads bytes 2 and 3 as a little-endian opcode; for example, bytes 0x02 0x81 give 0x8102.
uint16_t opcodeOf(const std::string& clientFrame)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(clientFrame[2]) | static_cast<unsigned char>(clientFrame[3]) << 8);
}

// Reads bytes 0 and 1 as a big-endian size that counts everything after them; for example, {0, 7}
// gives 7 for a 9-byte frame.
size_t clientSizeOf(const std::string& clientFrame)
{
    return static_cast<size_t>(static_cast<unsigned char>(clientFrame[0]) << 8 | static_cast<unsigned char>(clientFrame[1]));
}

// The bytes are deterministic for a given seed, since each one is the low byte of an mt19937 draw.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

}  // namespace

TEST_F(SocketMsgTest, FactoriesWriteTheExactFrames)
{
    for (const FrameCase& c : frameCases()) {
        SocketMsg* msg = c.make();
        EXPECT_EQ(wire(msg), c.expected) << c.name;
        // Checks that each factory points data at its own dataHolder buffer.
        EXPECT_EQ(msg->data, msg->dataHolder) << c.name;
        msg->releaseRef();
    }
    SocketMsg* msg = SocketMsg::CreateForClient(0x21, "abcde", 5, false, nullptr);
    // The size field is 7: the 2 opcode bytes plus the 5 payload bytes.
    EXPECT_EQ(wire(msg), bytes({0, 7, 0x21, 0, 'a', 'b', 'c', 'd', 'e'}));
    msg->releaseRef();
}

TEST_F(SocketMsgTest, CompressedClientFramesCarryTheFlagAndInflate)
{
    const std::string repetitive(4000, 'r');
    const std::string tiny = "z";
    // The 4000 repeated bytes shrink under zlib, while the single byte grows, so both sides of the
    // growth report are covered.
    for (const std::string& payload : {repetitive, tiny}) {
        // Stdout is captured around the factory call only, since that is where the growth message
        // is printed.
        testing::internal::CaptureStdout();
        SocketMsg* msg = SocketMsg::CreateForClient(0x0102, payload.data(), static_cast<uint32_t>(payload.size()), true, nullptr);
        const std::string output = testing::internal::GetCapturedStdout();
        const std::string frame = wire(msg);
        msg->releaseRef();
        // The high bit of the opcode marks a compressed body: 0x0102 becomes 0x8102.
        EXPECT_EQ(opcodeOf(frame), 0x8102);
        EXPECT_EQ(clientSizeOf(frame), frame.size() - 2);
        EXPECT_EQ(inflate(frame.substr(4), payload.size()), payload);
        // Growth is reported, and the compressed body is sent all the same.
        const bool grew = frame.size() - 4 >= payload.size();
        EXPECT_EQ(output.find("compress data: " + std::to_string(payload.size()) + " => ") != std::string::npos, grew);
    }
}

TEST_F(SocketMsgTest, EncryptedClientFramesDecryptWithTheKey)
{
    unsigned char key[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    const std::string payload = std::string(3000, 'e') + "tail";

    SocketMsg* plain = SocketMsg::CreateForClient(0x0102, payload.data(), static_cast<uint32_t>(payload.size()), false, key);
    const std::string frame = wire(plain);
    plain->releaseRef();
    EXPECT_EQ(opcodeOf(frame), 0x0102);
    // The cipher body is the payload rounded up to whole 4-byte words plus one length word: 3004
    // stays 3004, and 3004 + 4 = 3008.
    EXPECT_EQ(frame.size() - 4, ((payload.size() + 3) & ~size_t(3)) + 4);
    EXPECT_EQ(decrypt(frame.substr(4), key), payload);

    // Compression first, so the receiver decrypts and then inflates.
    SocketMsg* both = SocketMsg::CreateForClient(0x0102, payload.data(), static_cast<uint32_t>(payload.size()), true, key);
    const std::string packed = wire(both);
    both->releaseRef();
    EXPECT_EQ(opcodeOf(packed), 0x8102);
    EXPECT_EQ(inflate(decrypt(packed.substr(4), key), payload.size()), payload);
}

// A body that compression would push past the client frame goes out plain, without the flag.
TEST_F(SocketMsgTest, CompressionThatOverflowsTheClientFrameIsDropped)
{
    // Random bytes barely compress, so the compressed body would be bigger than 65533 bytes. The
    // plain size field then reaches exactly 65535, the most that 16 bits can hold.
    const std::string noise = randomBytes(65533, 7);
    testing::internal::CaptureStdout();
    SocketMsg* msg = SocketMsg::CreateForClient(0x0102, noise.data(), 65533, true, nullptr);
    // The captured output is thrown away; it is captured only to keep the growth report out of the
    // test log.
    testing::internal::GetCapturedStdout();
    const std::string frame = wire(msg);
    msg->releaseRef();
    EXPECT_EQ(opcodeOf(frame), 0x0102);
    EXPECT_EQ(clientSizeOf(frame), 65535u);
    EXPECT_EQ(frame.substr(4), noise);
}

TEST_F(SocketMsgTest, FrameSizeLimits)
{
    // One source buffer is shared by every case; each factory reads only the first n bytes of it.
    std::vector<char> big(SocketMsg::kMaxServerFrameSize + 8, 'b');
    struct Case {
        const char* name;
        std::function<SocketMsg*(uint32_t)> make;
        uint32_t largestAccepted;  // payload bytes
        size_t wireOverhead;
    };
    const Case cases[] = {
        {"Create", [&](uint32_t n) { return SocketMsg::Create(0x10, big.data(), n); }, 5242880 - 2, 6},
        {"CreateForMap", [&](uint32_t n) { return SocketMsg::CreateForMap(0x10, big.data(), n, 7); }, 5242880 - 6, 10},
        {"CreateForConnect", [&](uint32_t n) { return SocketMsg::CreateForConnect(0x10, big.data(), n, 1); }, 5242880 - 4, 8},
        {"CreateForClient", [&](uint32_t n) { return SocketMsg::CreateForClient(0x10, big.data(), n, false, nullptr); }, 65535 - 2, 4},
    };
    for (const Case& c : cases) {
        SocketMsg* msg = c.make(c.largestAccepted);
        // getSize is the payload plus the fixed header bytes of that factory. For example,
        // CreateForClient with 65533 bytes gives 65537.
        EXPECT_EQ(static_cast<size_t>(msg->getSize()), c.largestAccepted + c.wireOverhead) << c.name;
        msg->releaseRef();
        // One payload byte past the limit must abort inside the factory.
        EXPECT_DEATH(c.make(c.largestAccepted + 1), "ASSERTION FAILED") << c.name;
    }
    // 2^32 - 1 payload bytes must not wrap the size computation into something small.
    EXPECT_DEATH(SocketMsg::Create(0x10, big.data(), 0xFFFFFFFFu), "ASSERTION FAILED");
}

// Raw bytes have no frame limit: more than a whole server frame is one message. Only what the message's
// signed 32-bit size cannot hold is refused, before anything is read or allocated.
TEST_F(SocketMsgTest, RawBytesAreBoundOnlyByTheMessageSize)
{
    std::vector<char> big(SocketMsg::kMaxServerFrameSize + 8, 'r');
    // Create without an opcode writes the bytes unframed, so the size and the wire bytes both
    // equal the input.
    SocketMsg* msg = SocketMsg::Create(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(static_cast<size_t>(msg->getSize()), big.size());
    EXPECT_EQ(wire(msg), std::string(big.begin(), big.end()));
    msg->releaseRef();
    for (uint32_t size : {SocketMsg::kMaxRawSize + 1, 0xFFFFFFFFu})
        EXPECT_DEATH(SocketMsg::Create(big.data(), size), "ASSERTION FAILED:\\s+dataSize <= kMaxRawSize") << size;
}

// A large message's last release frees its block; a small one's (up to 128 wire bytes) keeps it, still
// tracked, for the thread's next small message.
TEST_F(SocketMsgTest, LastReleaseFreesOrKeepsTheBlock)
{
    Orvo::MemTracker* tracker = Orvo::MemTracker::get();
    const std::string large(200, 'L');
    SocketMsg* msg = SocketMsg::Create(0x10, large.data(), static_cast<uint32_t>(large.size()));
    // Two extra references plus the one from Create make three releases necessary. After the first
    // two, the block must still be allocated.
    msg->addRef();
    msg->addRef();
    msg->releaseRef();
    msg->releaseRef();
    EXPECT_GT(tracker->_getAllocSize(msg), 0);
    msg->releaseRef();
    EXPECT_EQ(tracker->_getAllocSize(msg), -1);

    SocketMsg* shared = SocketMsg::Create(0x10, large.data(), static_cast<uint32_t>(large.size()));
    // setRef replaces the count directly, so two releases bring it to zero.
    shared->setRef(2);
    shared->releaseRef();
    EXPECT_GT(tracker->_getAllocSize(shared), 0);
    shared->releaseRef();
    EXPECT_EQ(tracker->_getAllocSize(shared), -1);

    // "abc" gives a 9-byte frame (4 size, 2 opcode, 3 payload), well under the small limit, so the
    // last release keeps the block.
    SocketMsg* small = SocketMsg::Create(0x10, "abc", 3);
    small->setRef(2);
    small->releaseRef();
    small->releaseRef();
    EXPECT_GT(tracker->_getAllocSize(small), 0);
    SocketMsg* next = SocketMsg::Create(0x11, "de", 2);
    // The next small message on the same thread reuses the cached block at the same address.
    EXPECT_EQ(next, small);
    // The reused block holds the new frame only: size 4 (2 opcode bytes plus 2 payload bytes)
    // big-endian, then opcode 0x11 little-endian, then "de".
    EXPECT_EQ(std::string(next->getData(), next->getSize()), std::string("\0\0\0\4\x11\0de", 8));
    // Reuse starts the count at 1 again, not at the value it had when released.
    EXPECT_EQ(atomic_load32(&next->refCount), 1);
    next->releaseRef();

    // A count of zero is refused by an assertion, not taken as a release.
    EXPECT_DEATH(SocketMsg::Create(0x10, "abc", 3)->setRef(0), "ref > 0");
}

// Small messages made on one thread and released on others: every block stays tracked, and when the
// threads have exited their cached blocks are back with the allocator.
TEST_F(SocketMsgTest, CachedSmallFramesGoBackWhenTheirThreadsExit)
{
    Orvo::MemTracker* tracker = Orvo::MemTracker::get();
    const size_t before = tracker->getTotalMemoryAllocated();
    const int kMessages = 2000;
    std::vector<SocketMsg*> made(kMessages);
    // Every third message is released right away and then made again, so the maker thread also
    // takes blocks back out of its own cache.
    std::thread maker([&] {
        for (int i = 0; i < kMessages; ++i) {
            made[i] = SocketMsg::Create(static_cast<uint16_t>(i), "payload", 7);
            if (i % 3 == 0) {  // some go back to this thread's cache and are made again
                made[i]->releaseRef();
                made[i] = SocketMsg::Create(static_cast<uint16_t>(i), "payload", 7);
            }
        }
    });
    // Joining the maker before the releasers start means every pointer in made is written before
    // any thread reads it.
    maker.join();
    std::vector<std::thread> releasers;
    for (int t = 0; t < 4; ++t)
        releasers.emplace_back([&, t] {
            // Thread t releases indices t, t+4, t+8 and so on, so the four threads split the
            // messages without overlap.
            for (int i = t; i < kMessages; i += 4) {
                EXPECT_GT(tracker->_getAllocSize(made[i]), 0);
                // The payload begins at offset 6, after the 4 size bytes and the 2 opcode bytes.
                EXPECT_EQ(std::string(made[i]->getData() + 6, 7), "payload");
                made[i]->releaseRef();
            }
        });
    for (std::thread& releaser : releasers)
        releaser.join();
    // The total returns to its starting value only if the caches of the exited maker and releaser
    // threads were handed back.
    EXPECT_EQ(tracker->getTotalMemoryAllocated(), before);
}

// Holders on many threads take and drop references at once; the block goes exactly when the last one ends.
TEST_F(SocketMsgTest, ReferencesFromManyThreads)
{
    Orvo::MemTracker* tracker = Orvo::MemTracker::get();
    const std::string large(200, 'a');
    SocketMsg* msg = SocketMsg::Create(0x10, large.data(), static_cast<uint32_t>(large.size()));
    const int threads = 8, rounds = 20000;
    // One reference for each holder thread plus one kept by the test, so the block cannot be freed
    // while any thread still runs.
    msg->setRef(threads + 1);
    std::vector<std::thread> holders;
    for (int t = 0; t < threads; ++t)
        holders.emplace_back([msg] {
            for (int i = 0; i < rounds; ++i) {
                msg->addRef();
                EXPECT_EQ(msg->getData()[6], 'a');
                msg->releaseRef();
            }
            msg->releaseRef();
        });
    for (std::thread& holder : holders)
        holder.join();
    // After all holders have dropped their own reference, only the test's reference is left.
    EXPECT_EQ(atomic_load32(&msg->refCount), 1);
    msg->releaseRef();
    EXPECT_EQ(tracker->_getAllocSize(msg), -1);
}
