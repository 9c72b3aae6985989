#pragma once
// One ENet connection to a log center that knows which of its datagrams were acknowledged.
//
// Every datagram is one reliable packet on channel 0. ENet marks a packet ENET_PACKET_FLAG_SENT when
// the peer acknowledged it, and releases it through its free callback; the sender counts those, so
// "every datagram arrived" is acknowledged() == sent(). Not thread-safe: one thread per Sender.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <enet/enet.h>

class Sender {
public:
    Sender();
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Connects to host:port, waiting up to waitMs. False with `error` set on failure.
    bool Connect(const char* host, uint16_t port, uint32_t waitMs, std::string* error);
    // Queues one datagram. False when the connection is gone or ENet refuses it.
    bool Send(const void* data, size_t length);
    // Services the connection once, waiting up to timeoutMs for something to happen. False when the
    // connection was lost.
    bool Service(uint32_t timeoutMs);
    // Services until every queued datagram is acknowledged; false when the connection is lost or no
    // acknowledgement came for waitMs.
    bool WaitAcknowledged(uint32_t waitMs);
    // Disconnects after ENet has delivered everything, waiting up to waitMs.
    void Disconnect(uint32_t waitMs);

    uint64_t sent() const { return m_sent; }
    uint64_t acknowledged() const { return m_acknowledged; }
    uint64_t unacknowledged() const { return m_sent - m_acknowledged; }

private:
    static void OnPacketFree(ENetPacket* packet);

    ENetHost* m_host;
    ENetPeer* m_peer;  // null when not connected
    uint64_t m_sent;
    uint64_t m_acknowledged;
};

// Monotonic milliseconds.
uint64_t nowMs();
