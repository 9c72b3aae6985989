#pragma once
// The road from the socket worker to the world thread: every frame a client sends, once opened and
// checked, becomes an InboundPacket on the Inbox, the library's FastQueue; the world drains it at the
// start of each tick. Connections also post three internal packets: connected, logged in, closed.
// Ownership of a packet passes with it; the world deletes it after handling.

#include <stdint.h>

#include "Common/LWorldPacket.h"
#include "Common/Threading/FastQueue.h"
#include "Common/Threading/Mutex.h"

class ArenaSocket;

// Opcodes the connections post themselves; clients cannot send them (ArenaSocket accepts only the
// client opcodes of Protocol.h).
enum InternalOpcode : uint16_t {
    kConnected = 0xF001,  // (socket set)
    kLoggedIn = 0xF002,   // L user id, s name, B encrypted, B admin
    kClosed = 0xF003,     // (empty)
};

class InboundPacket : public WorldPacket {
public:
    InboundPacket(uint16_t opcode, uint32_t connectionId, ArenaSocket* fromSocket = nullptr)
        : WorldPacket(opcode), connection(connectionId), socket(fromSocket)
    {
    }
    const uint32_t connection;
    ArenaSocket* const socket;  // kConnected only
};

typedef FastQueue<InboundPacket, Mutex> Inbox;
