#include "scribehall/RelayLogMgr.h"

#include <inttypes.h>
#include <string.h>

#include <algorithm>

#include "Common/Config.h"
#include "Common/Memory/MemJeAlloc.h"
#include "Common/NGLog.h"

namespace {

const char* const kSource = "LogClient";
const uint32_t kClientBandwidth = 1048576;  // bytes per second, each way
const uint32_t kConnectWaitMs = 2000;
const uint32_t kCloseWaitMs = 5000;
const uint32_t kPassWaitMs = 100;
const uint32_t kRetryAfterStart = 2;   // seconds
const uint32_t kRetryLater = 10;       // seconds

uint32_t unixNow()
{
    return static_cast<uint32_t>(UNIXTIME.load());
}

}  // namespace

RelayLogMgr::RelayLogMgr()
    : m_relayPort(0),
      m_isRelayServer(false),
      m_client(nullptr),
      m_netPeer(nullptr),
      m_reconnectTime(0),
      m_nextSequence(0),
      m_inFlight(0),
      m_dropped(0)
{
}

RelayLogMgr::~RelayLogMgr()
{
    Close();
    FreeAll();
}

bool RelayLogMgr::Init()
{
    MainConfig& config = MainConfig::getSingleton();
    if (!config.GetString("RelayServer", "Host", &m_relayIP) || !config.GetInt("RelayServer", "Port", &m_relayPort) ||
        config.GetIntDefault("RelayServer", "bRelay", 0) == 0)
        return true;

    m_isRelayServer = true;
    m_client = enet_host_create(nullptr, 1, 2, kClientBandwidth, kClientBandwidth);
    if (m_client == nullptr) {
        sLog.Error(kSource, "An error occurred while trying to create an ENet client host.");
        m_isRelayServer = false;
        return false;
    }

    m_netPeer = ConnectLogServer();
    if (m_netPeer == nullptr) {
        sLog.Error(kSource, "An error occurred while connecting log center.");
        m_reconnectTime = unixNow() + kRetryAfterStart;
        return true;
    }
    while (ServiceOnce(kConnectWaitMs, kRetryAfterStart)) {
    }
    TakeBackReturned();
    return true;
}

ENetPeer* RelayLogMgr::ConnectLogServer()
{
    if (m_client == nullptr)
        return nullptr;

    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(m_relayPort & 0xFFFF);
    ENetPeer* peer = nullptr;
    if (enet_address_set_host(&address, m_relayIP.c_str()) == 0)
        peer = enet_host_connect(m_client, &address, 2, 0);
    if (peer == nullptr) {
        sLog.Error(kSource, "Can not connect log center(%s:%d).", m_relayIP.c_str(), m_relayPort);
        return nullptr;
    }

    ENetEvent event;
    if (enet_host_service(m_client, &event, kConnectWaitMs) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
        return peer;

    sLog.Error(kSource, "Really can not connect log center(%s:%d).", m_relayIP.c_str(), m_relayPort);
    enet_peer_reset(peer);
    return nullptr;
}

bool RelayLogMgr::ServiceOnce(uint32_t timeoutMs, uint32_t reconnectDelay)
{
    ENetEvent event;
    if (enet_host_service(m_client, &event, timeoutMs) <= 0)
        return false;
    switch (event.type) {
    case ENET_EVENT_TYPE_RECEIVE:
        enet_packet_destroy(event.packet);
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        sLog.Error(kSource, "log-center disconnected");
        if (m_netPeer != nullptr) {
            m_netPeer = nullptr;
            m_reconnectTime = unixNow() + reconnectDelay;
        }
        break;
    default:
        break;
    }
    return true;
}

void RelayLogMgr::Update()
{
    if (!m_isRelayServer)
        return;

    if (m_reconnectTime != 0 && m_reconnectTime < unixNow()) {
        m_netPeer = ConnectLogServer();
        m_reconnectTime = m_netPeer != nullptr ? 0 : unixNow() + kRetryLater;
    }

    TakeBackReturned();
    if (m_netPeer != nullptr) {
        ReportDropped();
        SendLostLog();
    }
    while (ServiceOnce(kPassWaitMs, kRetryLater)) {
    }
    TakeBackReturned();
}

void RelayLogMgr::RelayLog(const char* log, size_t len)
{
    if (!m_isRelayServer)
        return;

    char* copy = static_cast<char*>(OALLOC(len + 1));
    memcpy(copy, log, len);
    copy[len] = '\0';

    // Waiting datagrams go first, so that the upstream center gets every log in arrival order.
    if (m_netPeer != nullptr) {
        SendLostLog();
        if (m_lostData.empty() && SendCopy(copy, len))
            return;
    }
    KeepLost(copy);
}

void RelayLogMgr::SendLostLog()
{
    while (m_netPeer != nullptr && !m_lostData.empty()) {
        char* copy = m_lostData.front();
        if (!SendCopy(copy, strlen(copy)))
            return;
        m_lostData.pop_front();
    }
}

bool RelayLogMgr::SendCopy(char* copy, size_t len)
{
    ENetPacket* packet = enet_packet_create(copy, len, ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
    if (packet == nullptr)
        return false;
    packet->userData = reinterpret_cast<void*>(static_cast<uintptr_t>(m_nextSequence));
    packet->freeCallback = OnPacketFree;
    if (enet_peer_send(m_netPeer, 0, packet) != 0) {
        packet->freeCallback = nullptr;
        enet_packet_destroy(packet);
        return false;
    }
    ++m_nextSequence;
    ++m_inFlight;
    return true;
}

// ENet releases a relayed packet: acknowledged (SENT) or dropped by a reset of the peer.
void RelayLogMgr::OnPacketFree(ENetPacket* packet)
{
    RelayLogMgr* self = getSingletonPtr();
    ASSERT(self != nullptr && self->m_inFlight > 0);
    --self->m_inFlight;
    char* copy = reinterpret_cast<char*>(packet->data);
    if (packet->flags & ENET_PACKET_FLAG_SENT)
        OFREE(copy);
    else
        self->m_returned.push_back(Returned{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(packet->userData)), copy});
}

void RelayLogMgr::TakeBackReturned()
{
    if (m_returned.empty())
        return;
    std::sort(m_returned.begin(), m_returned.end(),
              [](const Returned& a, const Returned& b) { return a.sequence < b.sequence; });
    // Everything in the backlog arrived after the datagrams that were already handed to ENet.
    Orvo::list<char*>::type back;
    for (const Returned& r : m_returned)
        back.push_back(r.data);
    m_returned.clear();
    m_lostData.splice(m_lostData.begin(), back);
    while (m_lostData.size() > kMaxLostData) {
        OFREE(m_lostData.back());
        m_lostData.pop_back();
        ++m_dropped;
    }
}

void RelayLogMgr::KeepLost(char* copy)
{
    if (m_lostData.size() >= kMaxLostData) {
        OFREE(copy);
        ++m_dropped;
        return;
    }
    m_lostData.push_back(copy);
}

void RelayLogMgr::ReportDropped()
{
    if (m_dropped == 0)
        return;
    sLog.Error(kSource, "%" PRIu64 " log lines were not relayed: more than %zu waited for the log center.", m_dropped,
               kMaxLostData);
    m_dropped = 0;
}

void RelayLogMgr::Close()
{
    if (m_client == nullptr)
        return;

    if (m_netPeer != nullptr) {
        TakeBackReturned();
        SendLostLog();
        // Unlike enet_peer_disconnect, this lets ENet deliver what it holds before it disconnects.
        enet_peer_disconnect_later(m_netPeer, 0);
        ENetEvent event;
        while (m_netPeer != nullptr && enet_host_service(m_client, &event, kCloseWaitMs) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(event.packet);
            else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                m_netPeer = nullptr;
        }
        if (m_netPeer != nullptr) {
            enet_peer_reset(m_netPeer);
            m_netPeer = nullptr;
        }
    }
    enet_host_destroy(m_client);
    m_client = nullptr;

    TakeBackReturned();
    m_dropped += m_lostData.size();
    if (m_dropped != 0)
        sLog.Error(kSource, "%" PRIu64 " log lines could not be relayed to the log center (%s:%d) and are lost.",
                   m_dropped, m_relayIP.c_str(), m_relayPort);
    m_dropped = 0;
}

void RelayLogMgr::FreeAll()
{
    for (char* copy : m_lostData)
        OFREE(copy);
    m_lostData.clear();
    for (const Returned& r : m_returned)
        OFREE(r.data);
    m_returned.clear();
}
