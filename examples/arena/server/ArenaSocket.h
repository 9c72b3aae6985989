#pragma once
// One player's connection. The socket worker calls it; it opens each client frame (decrypt, inflate),
// checks the login token before anything else is accepted, filters chat with the word dictionary and
// posts what remains to the world's Inbox as InboundPackets. It never touches world state.
//
// A connection that sends anything but a valid login first, an opcode outside the client's, a frame
// that does not open, or a second login is closed; so is one that has more than kMaxQueuedPackets
// packets waiting for the world (a client flooding faster than the world reads). The world learns of every connection (kConnected),
// its login (kLoggedIn) and its end (kClosed), in that order.
//
// Threads: the worker runs every hook. The world thread may call Send, Disconnect, Id and SessionKey;
// SessionKey is written before kLoggedIn is posted and read only after it was taken from the queue.

#include <stdint.h>

#include <atomic>

#include "Common/Network/Socket.h"
#include "Common/Util.h"
#include "examples/arena/server/Inbox.h"

class DoubleArrayTrie;
class TokenCheck;

// What every connection shares; set once before the listener opens.
struct ConnectionContext {
    Inbox* inbox = nullptr;
    const TokenCheck* tokens = nullptr;
    const DoubleArrayTrie* words = nullptr;
    int64_t tokenMaxAgeSeconds = 600;
};

class ArenaSocket : public SocketBase {
public:
    static ConnectionContext context;

    static const uint32_t kMaxQueuedPackets = 512;

    explicit ArenaSocket(int fd);

    // The world has handled one of this connection's packets.
    void PacketHandled() { m_queued.fetch_sub(1); }

    uint32_t Id() const { return m_id; }
    // The 16-byte key of an encrypted session, null for a plain one.
    unsigned char* SessionKey() { return m_encrypted ? m_key : nullptr; }

protected:
    void OnConnect() override;
    void OnDisconnect() override;
    void OnFrame(const char* frame, uint32_t size) override;

private:
    bool login(const ByteVector& body);
    void post(InboundPacket* packet)
    {
        m_queued.fetch_add(1);
        context.inbox->Push(packet);
    }

    const uint32_t m_id;
    bool m_loggedIn;  // worker's
    bool m_encrypted;
    unsigned char m_key[16];
    ByteVector m_body;  // worker's scratch for opened bodies
    std::atomic<uint32_t> m_queued;  // packets posted and not yet handled by the world
};
