#include "scribehall/PeerTable.h"

#include <stddef.h>
#include <string.h>

#include <enet/protocol.h>

#include "Common/NGLog.h"
#include "scribehall/DataHandler.h"
#include "scribehall/StopBudget.h"

namespace {

const enet_uint32 kHalfOpenTimeoutMinimumMs = 1000;
const enet_uint32 kHalfOpenTimeoutMaximumMs = 3000;
const uint64_t kSweepIntervalMs = 100;
const uint64_t kReportIntervalMs = 60000;

uint64_t g_nextSweepMs = 0;
uint64_t g_lastReportMs = 0;
uint64_t g_unreported = 0;

// True when the raw datagram `data` of `length` bytes starts with a connection attempt.
bool isConnectAttempt(const enet_uint8* data, size_t length, enet_uint32* connectId)
{
    if (length < 2)
        return false;
    enet_uint16 peerId = static_cast<enet_uint16>((data[0] << 8) | data[1]);
    // A compressed datagram cannot be read here (and this host has no decompressor: ENet drops it too).
    if (peerId & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)
        return false;
    size_t header = (peerId & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : 2;
    if (length < header + sizeof(ENetProtocolConnect))
        return false;
    ENetProtocolConnect connect;
    memcpy(&connect, data + header, sizeof(connect));
    if ((connect.header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
        return false;
    *connectId = connect.connectID;
    return true;
}

// ENet calls this with every datagram it received, before it handles it; 0 lets ENet go on as usual.
int ENET_CALLBACK countRefused(ENetHost* host, ENetEvent*)
{
    enet_uint32 connectId = 0;
    if (!isConnectAttempt(host->receivedData, host->receivedDataLength, &connectId))
        return 0;
    for (ENetPeer* peer = host->peers; peer < host->peers + host->peerCount; ++peer) {
        if (peer->state == ENET_PEER_STATE_DISCONNECTED)
            return 0;  // a peer is free
        // A resent attempt of a connection that already has its peer.
        if (peer->state != ENET_PEER_STATE_CONNECTING && peer->address.host == host->receivedAddress.host &&
            peer->address.port == host->receivedAddress.port && peer->connectID == connectId)
            return 0;
    }
    DataHandler::getSingleton().CountRefusedConnection();
    ++g_unreported;
    uint64_t now = monotonicMs();
    if (g_lastReportMs == 0 || now - g_lastReportMs >= kReportIntervalMs) {
        sLog.Error("Log", "%llu connection attempts were refused: all %zu peers are in use.",
                   static_cast<unsigned long long>(g_unreported), host->peerCount);
        g_unreported = 0;
        g_lastReportMs = now;
    }
    return 0;
}

}  // namespace

void WatchPeerTable(ENetHost* host)
{
    host->intercept = countRefused;
}

void ShortenHalfOpenTimeouts(ENetHost* host)
{
    uint64_t now = monotonicMs();
    if (now < g_nextSweepMs)
        return;
    g_nextSweepMs = now + kSweepIntervalMs;
    for (ENetPeer* peer = host->peers; peer < host->peers + host->peerCount; ++peer)
        if (peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && peer->timeoutMaximum != kHalfOpenTimeoutMaximumMs)
            enet_peer_timeout(peer, ENET_PEER_TIMEOUT_LIMIT, kHalfOpenTimeoutMinimumMs, kHalfOpenTimeoutMaximumMs);
}

void PeerConnected(ENetPeer* peer)
{
    enet_peer_timeout(peer, 0, 0, 0);  // 0: ENet's defaults
}
