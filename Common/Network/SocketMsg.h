#pragma once
// One outgoing, already framed packet in a single block of the tagged allocator: this header, then the
// wire bytes. A message may be queued on several connections at once: it carries an atomic reference
// count, 1 after creation, and the last releaseRef frees the block; the block of a small message (up to
// 128 wire bytes) goes instead to a cache of the releasing thread and serves that thread's next small
// message, staying a tracked block of the tagged allocator all along (SocketMsg.cpp). The wire bytes are
// never written after creation, so holders on any threads may read them together.
//
// Frames (BE big-endian, LE little-endian):
//   server   size:4 BE (bytes after this field) | cmd:2 LE | [net id:4 LE | connection id:2 LE] | payload
//            size at most kMaxServerFrameSize
//   client   size:2 BE (bytes after this field) | cmd:2 LE (0x8000 = body compressed) | body
//            body = payload, zlib-compressed when asked, then XXTEA-encrypted when a key is given
//            (Common/Network/Xxtea.h); size at most kMaxClientFrameSize
//   raw      the given bytes as they are, any number up to kMaxRawSize: no frame limit applies, only
//            the message's size field (dataSize, signed 32 bits) bounds them
// A frame over its limit is reported on the console log and then fails the system assertion: callers
// never see a null message.
//
// Threads: addRef and releaseRef from any thread at once; setRef only before the message is shared.

#include <stddef.h>
#include <stdint.h>

#include "Common/Network/Atomics.h"

struct SocketMsg {
    static const uint32_t kMaxServerFrameSize = 0x500000;
    static const uint32_t kMaxClientFrameSize = 0xFFFF;
    static const uint16_t kCompressedFlag = 0x8000;
    static const uint32_t kMaxRawSize = 0x7FFFFFFF;  // INT32_MAX, what dataSize holds

    SocketMsg* queueNext;  // the intrusive queue's link (Common/Threading/MpscQueue.h)
    char* data;            // always dataHolder
    int32_t dataSize;
    atomic_t refCount;
    char dataHolder[1];  // the wire bytes run on past the declared size, to the end of the block

    static SocketMsg* Create(const void* data, uint32_t dataSize);
    static SocketMsg* Create(uint16_t opcode, const void* data, uint32_t datalen);
    // The net id is left out when it is 0xFFFFFFFF.
    static SocketMsg* CreateForMap(uint16_t opcode, const void* data, uint32_t datalen, uint32_t netId);
    // The connection id is left out when it is 0xFFFF.
    static SocketMsg* CreateForConnect(uint16_t opcode, const void* data, uint32_t datalen, uint16_t connId);
    // encryptKey is 16 bytes, or null for no encryption. Compression that does not shrink the payload is
    // reported and kept; a compressed body that would overflow the client frame is replaced by the plain
    // payload without the flag. When encryption fails the frame carries the opcode alone (and an error
    // line says so): plain bytes never go out in place of encrypted ones.
    static SocketMsg* CreateForClient(uint16_t opcode, const void* data, uint32_t datalen, bool bCompress,
                                      unsigned char* encryptKey);

    char* getData() { return data; }
    int getSize() const { return dataSize; }

    void addRef() { atomic_inc32(&refCount); }
    // Frees the message when this was the last reference; the caller must not touch it afterwards.
    void releaseRef();
    // Sets the count of a message no other thread holds yet, before handing it to `ref` holders.
    void setRef(int ref);
    // True while exactly one holder has the message (the intrusive queue's precondition).
    bool uniquelyHeld() { return atomic_load32(&refCount) == 1; }

    SocketMsg() = delete;
    SocketMsg(const SocketMsg&) = delete;
    SocketMsg& operator=(const SocketMsg&) = delete;
};
