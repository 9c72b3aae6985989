/*
 * Wraps one ENet client host and its single peer, sending each datagram as a reliable packet on
 * channel 0. Send counts each queued packet and a free callback counts those ENet releases marked
 * as sent, and WaitAcknowledged waits for the two counts to meet. Send and Service fail until
 * Connect has set the peer, and Service clears it when the peer disconnects.
 */
#include "tools/logsend/Sender.h"

#include <time.h>

uint64_t nowMs()
{
    // The monotonic clock keeps deadlines unaffected by changes to the wall clock.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

Sender::Sender() : m_host(nullptr), m_peer(nullptr), m_sent(0), m_acknowledged(0) {}

Sender::~Sender()
{
    if (m_host != nullptr)
        enet_host_destroy(m_host);
}

bool Sender::Connect(const char* host, uint16_t port, uint32_t waitMs, std::string* error)
{
    ENetAddress address;
    if (enet_address_set_host(&address, host) != 0) {
        *error = std::string("cannot resolve ") + host;
        return false;
    }
    address.port = port;
    m_host = enet_host_create(nullptr, 1, 2, 0, 0);
    if (m_host == nullptr) {
        *error = "cannot create an ENet host";
        return false;
    }
    ENetPeer* peer = enet_host_connect(m_host, &address, 2, 0);
    if (peer == nullptr) {
        *error = "cannot start a connection";
        return false;
    }
    uint64_t deadline = nowMs() + waitMs;
    ENetEvent event;
    // Each service waits at most the time left to the deadline; events other than CONNECT are
    // skipped.
    for (uint64_t now = nowMs(); now < deadline; now = nowMs()) {
        if (enet_host_service(m_host, &event, static_cast<enet_uint32>(deadline - now)) > 0 &&
            event.type == ENET_EVENT_TYPE_CONNECT) {
            m_peer = peer;
            return true;
        }
    }
    enet_peer_reset(peer);
    *error = "no answer from " + std::string(host) + ":" + std::to_string(port);
    return false;
}

bool Sender::Send(const void* data, size_t length)
{
    if (m_peer == nullptr)
        return false;
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr)
        return false;
    packet->userData = this;
    packet->freeCallback = OnPacketFree;
    if (enet_peer_send(m_peer, 0, packet) != 0) {
        // A packet ENet refused is freed here without the callback, so it is never counted as
        // acknowledged.
        packet->freeCallback = nullptr;
        enet_packet_destroy(packet);
        return false;
    }
    ++m_sent;
    return true;
}

void Sender::OnPacketFree(ENetPacket* packet)
{
    if (packet->flags & ENET_PACKET_FLAG_SENT)
        ++static_cast<Sender*>(packet->userData)->m_acknowledged;
}

bool Sender::Service(uint32_t timeoutMs)
{
    if (m_peer == nullptr)
        return false;
    ENetEvent event;
    int result = enet_host_service(m_host, &event, timeoutMs);
    while (result > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
            enet_packet_destroy(event.packet);
        else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
            m_peer = nullptr;
        // After the first event, enet_host_check_events drains events already queued without
        // waiting again; received packets are only freed.
        result = enet_host_check_events(m_host, &event);
    }
    return m_peer != nullptr;
}

bool Sender::WaitAcknowledged(uint32_t waitMs)
{
    uint64_t lastProgress = nowMs();
    uint64_t acknowledged = m_acknowledged;
    // The limit runs from the last new acknowledgement, not in total: with waitMs 10000, a steady
    // trickle may take longer, while 10 s without one fails.
    while (m_acknowledged < m_sent) {
        if (!Service(10))
            return false;
        uint64_t now = nowMs();
        if (m_acknowledged != acknowledged) {
            acknowledged = m_acknowledged;
            lastProgress = now;
        } else if (now - lastProgress >= waitMs) {
            return false;
        }
    }
    return true;
}

void Sender::Disconnect(uint32_t waitMs)
{
    if (m_peer == nullptr)
        return;
    // The disconnect goes out after queued packets; without a DISCONNECT event before the deadline
    // the peer is reset.
    enet_peer_disconnect_later(m_peer, 0);
    uint64_t deadline = nowMs() + waitMs;
    while (m_peer != nullptr && nowMs() < deadline)
        Service(10);
    if (m_peer != nullptr) {
        enet_peer_reset(m_peer);
        m_peer = nullptr;
    }
}
