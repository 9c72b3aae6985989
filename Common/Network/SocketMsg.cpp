#include "Common/Network/SocketMsg.h"

#include <string.h>

#include "Common/Assert.h"
#include "Common/Memory/MemJeAlloc.h"
#include "Common/NGLog.h"
#include "Common/Network/Xxtea.h"
#include "Common/Util.h"

namespace {

const uint32_t kNoNetId = 0xFFFFFFFF;
const uint16_t kNoConnId = 0xFFFF;

inline void writeBig32(char* at, uint32_t value)
{
    at[0] = static_cast<char>(value >> 24);
    at[1] = static_cast<char>(value >> 16);
    at[2] = static_cast<char>(value >> 8);
    at[3] = static_cast<char>(value);
}

inline void writeLittle(char* at, uint32_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<char>(value >> (8 * i));
}

// Small frames. Servers make and drop them by the thousand per tick, so each thread keeps the blocks of
// up to kCachedFrames released small messages and hands them to its next small messages: the common frame
// then costs neither the heap nor the tracker. Every small message gets a block of kSmallWireBytes wire
// bytes, so any cached block fits any small frame. A cached block stays a live block of the tagged
// allocator (recorded at the factory that first made it), so the tracker still holds every frame and
// lists a leaked one; the cache returns its blocks when its thread exits.
const size_t kSmallWireBytes = 128;
const unsigned kCachedFrames = 256;

struct FrameCache {
    SocketMsg* head;  // linked through queueNext
    unsigned count;
    bool closed;  // after the thread's exit: releases go straight to the allocator

    ~FrameCache()
    {
        closed = true;
        while (head != nullptr) {
            SocketMsg* next = head->queueNext;
            OFREE(head);
            head = next;
        }
        count = 0;
    }
};
thread_local FrameCache t_frames;

SocketMsg* takeCachedFrame()
{
    FrameCache& cache = t_frames;
    SocketMsg* msg = cache.head;
    if (msg != nullptr) {
        cache.head = msg->queueNext;
        --cache.count;
    }
    return msg;
}

// Keeps the block of a released message for the thread's next small message; false when it is not small
// or the cache is full (or gone).
bool cacheFrame(SocketMsg* msg)
{
    if (static_cast<size_t>(msg->getSize()) > kSmallWireBytes)
        return false;
    FrameCache& cache = t_frames;
    if (cache.count >= kCachedFrames || cache.closed)
        return false;
    msg->queueNext = cache.head;
    cache.head = msg;
    ++cache.count;
    return true;
}

// One block of header and wire bytes, recorded at the factory.
SocketMsg* allocMessage(size_t wireSize, const char* function)
{
    SocketMsg* msg = wireSize <= kSmallWireBytes ? takeCachedFrame() : nullptr;
    if (msg == nullptr) {
        size_t capacity = wireSize <= kSmallWireBytes ? kSmallWireBytes : wireSize;
        void* block = ::Orvo::JeAllocImpl::allocBytes(offsetof(SocketMsg, dataHolder) + capacity, __FILE__,
                                                      __LINE__, function);
        msg = static_cast<SocketMsg*>(block);
    }
    msg->queueNext = nullptr;
    msg->data = msg->dataHolder;
    msg->dataSize = static_cast<int32_t>(wireSize);
    msg->refCount = 1;
    return msg;
}

// Reports and ends the process when a frame's size field would exceed the limit.
void checkServerFrame(uint64_t sizeField, uint16_t opcode)
{
    if (sizeField <= SocketMsg::kMaxServerFrameSize)
        return;
    sLog.Error("SocketMsg", "Try to send a large packet of %llu bytes to a socket. Opcode was: %u (0x%03X)",
               static_cast<unsigned long long>(sizeField), opcode, opcode);
    ASSERT(sizeField <= SocketMsg::kMaxServerFrameSize);
}

// The server frame with an id of idLen bytes (0, 2 or 4) after the opcode.
SocketMsg* createServerFrame(uint16_t opcode, const void* data, uint32_t datalen, uint32_t id, size_t idLen,
                             const char* function)
{
    const uint64_t packSize = uint64_t(datalen) + idLen + 2;
    checkServerFrame(packSize, opcode);
    SocketMsg* msg = allocMessage(static_cast<size_t>(packSize) + 4, function);
    char* at = msg->data;
    writeBig32(at, static_cast<uint32_t>(packSize));
    writeLittle(at + 4, opcode, 2);
    writeLittle(at + 6, id, idLen);
    if (datalen > 0)
        memcpy(at + 6 + idLen, data, datalen);
    return msg;
}

}  // namespace

SocketMsg* SocketMsg::Create(const void* data, uint32_t dataSize)
{
    // Raw bytes carry no frame: the only bound is the message's own signed 32-bit size.
    if (dataSize > kMaxRawSize) {
        sLog.Error("SocketMsg", "Try to send %u raw bytes to a socket; a message holds at most %u.", dataSize, kMaxRawSize);
        ASSERT(dataSize <= kMaxRawSize);
    }
    SocketMsg* msg = allocMessage(dataSize, __FUNCTION__);
    if (dataSize > 0)
        memcpy(msg->data, data, dataSize);
    return msg;
}

SocketMsg* SocketMsg::Create(uint16_t opcode, const void* data, uint32_t datalen)
{
    return createServerFrame(opcode, data, datalen, 0, 0, __FUNCTION__);
}

SocketMsg* SocketMsg::CreateForMap(uint16_t opcode, const void* data, uint32_t datalen, uint32_t netId)
{
    return createServerFrame(opcode, data, datalen, netId, netId == kNoNetId ? 0 : 4, __FUNCTION__);
}

SocketMsg* SocketMsg::CreateForConnect(uint16_t opcode, const void* data, uint32_t datalen, uint16_t connId)
{
    return createServerFrame(opcode, data, datalen, connId, connId == kNoConnId ? 0 : 2, __FUNCTION__);
}

SocketMsg* SocketMsg::CreateForClient(uint16_t opcode, const void* data, uint32_t datalen, bool bCompress,
                                      unsigned char* encryptKey)
{
    const void* body = data;
    uint64_t bodyLength = datalen;
    ByteVector* compressed = nullptr;
    if (bCompress) {
        compressed = ONEW ByteVector();
        if (CompressBytes(*compressed, data, datalen)) {
            if (compressed->size() >= datalen)
                sLog.Warning("Compress", "compress data: %u => %u", datalen, static_cast<unsigned>(compressed->size()));
            if (compressed->size() + 2 <= kMaxClientFrameSize || uint64_t(datalen) + 2 > kMaxClientFrameSize) {
                body = compressed->data();
                bodyLength = compressed->size();
                opcode = static_cast<uint16_t>(opcode | kCompressedFlag);
            }
        }
    }

    void* encrypted = nullptr;
    bool encryptionFailed = false;
    if (encryptKey != nullptr) {
        int retlen = 0;
        encrypted = bodyLength <= uint64_t(INT32_MAX)
                        ? xxteaEncrypt(body, static_cast<int>(bodyLength), encryptKey, &retlen)
                        : nullptr;
        if (encrypted != nullptr) {
            body = encrypted;
            bodyLength = static_cast<uint32_t>(retlen);
        } else {
            sLog.Error("SocketMsg", "Could not encrypt %llu bytes for the client. Opcode was: %u (0x%03X)",
                       static_cast<unsigned long long>(bodyLength), opcode, opcode);
            encryptionFailed = true;
            bodyLength = 0;
        }
    }

    const uint64_t packSize = bodyLength + 2;
    if (!encryptionFailed && packSize > kMaxClientFrameSize) {
        sLog.Error("SocketMsg", "Try to send a large packet of %llu bytes to a client socket. Opcode was: %u (0x%03X)",
                   static_cast<unsigned long long>(packSize), opcode, opcode);
        ASSERT(packSize <= kMaxClientFrameSize);
    }

    SocketMsg* msg = allocMessage(static_cast<size_t>(packSize) + 2, __FUNCTION__);
    char* at = msg->data;
    at[0] = static_cast<char>(packSize >> 8);
    at[1] = static_cast<char>(packSize);
    writeLittle(at + 2, opcode, 2);
    if (bodyLength > 0)
        memcpy(at + 4, body, static_cast<size_t>(bodyLength));

    OFREE(encrypted);
    delete compressed;
    return msg;
}

void SocketMsg::releaseRef()
{
    if (atomic_dec32(&refCount) == 0 && !cacheFrame(this))
        OFREE(this);
}

void SocketMsg::setRef(int ref)
{
    ASSERT(ref > 0);
    refCount = ref;
}
