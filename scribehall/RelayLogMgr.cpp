/*
 * Relays log lines to an upstream log center through an ENet client host with a single peer: each
 * line is either handed straight to ENet, appended to the disk spool when one is open, or kept in
 * a bounded memory backlog (m_lostData) until it can go. Every handed packet carries its sequence
 * number in userData, and m_inFlight holds one entry per sequence from m_firstSequence on, so
 * OnPacketFree can mark an entry acknowledged or returned. ReleaseDelivered frees entries strictly
 * from the front, in confirmed mode only below m_confirmedEnd, which the upstream's written
 * messages advance. After a broken connection TakeBackReturned waits until ENet has given back
 * every packet, then puts the unreleased lines back in front of the backlog. Init must run first;
 * Update is the per-pass entry point and Close the end, and Publish copies the counts into
 * m_counters for other threads.
 */
#include "scribehall/RelayLogMgr.h"

#include <inttypes.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "Common/Config.h"
#include "Common/Memory/MemJeAlloc.h"
#include "Common/NGLog.h"
#include "scribehall/CenterLink.h"
#include "scribehall/Settings.h"
#include "scribehall/StopBudget.h"

namespace {

const char* const kSource = "LogClient";
// How long a pending connection attempt may take before Update counts it as failed.
const uint32_t kConnectWaitMs = 2000;
// One bound shared by both waits in Close: for confirmations and for ENet delivering what it holds
// before the disconnect.
const uint32_t kCloseWaitMs = 5000;
// The length of one Update pass while it waits for events.
const uint32_t kPassWaitMs = 100;
const uint32_t kWelcomeWaitMs = 1000;  // for the upstream center's answer to the hello
const uint32_t kPumpSliceMs = 1;       // service slice while the backlog is being sent
// Seconds, since these are compared with unixNow rather than the millisecond clock.
const uint32_t kRetryAfterStart = 2;   // seconds
const uint32_t kRetryLater = 10;       // seconds
const uint32_t kDropReportInterval = 60;  // seconds
const int kDefaultSpoolMaxMB = 1024;
// Spool segments are a sixteenth of the spool's size, clamped to these bounds: 1024 MB gives 64 MB
// segments, 8 MB gives 0.5 MB and so is raised to 1 MB.
const uint64_t kMaxSegmentBytes = 64ull << 20;
const uint64_t kMinSegmentBytes = 1ull << 20;

// Whole seconds of UNIXTIME, narrowed to 32 bits for the reconnect and report times.
uint32_t unixNow()
{
    return static_cast<uint32_t>(UNIXTIME.load());
}

}  // namespace

// Nothing is connected and relaying is off until Init reads the settings.
RelayLogMgr::RelayLogMgr()
    : m_relayPort(0),
      m_isRelayServer(false),
      m_client(nullptr),
      m_netPeer(nullptr),
      m_reconnectTime(0),
      m_connecting(nullptr),
      m_connectDeadline(0),
      m_firstAttempt(false),
      m_spoolMaxMB(kDefaultSpoolMaxMB),
      m_firstSequence(0),
      m_nextSequence(0),
      m_inFlightBytes(0),
      m_pending(0),
      m_returnedCount(0),
      m_connectionLost(false),
      m_upstreamWritesAll(false),
      m_linkMode(kLinkWaitingForWelcome),
      m_welcomeDeadline(0),
      m_connectionBase(0),
      m_confirmedEnd(0),
      m_upstreamCenterId(0),
      m_sent(0),
      m_acknowledged(0),
      m_sentAgain(0),
      m_droppedTotal(0),
      m_dropped(0),
      m_lastDropReport(0)
{
}

// FreeAll releases any line copies Close left behind, for example in the in-flight list when a
// spool was open.
RelayLogMgr::~RelayLogMgr()
{
    Close();
    FreeAll();
}

// ------------------------------------------------------------------------------------------------
// Connection
// ------------------------------------------------------------------------------------------------

bool RelayLogMgr::Init()
{
    // The integers were checked at start (checkSettings).
    MainConfig& config = MainConfig::getSingleton();
    int64_t relay = 0, port = 0, bandwidthKBps = 0, maxMB = kDefaultSpoolMaxMB;
    // A missing or unreadable setting, or bRelay 0, leaves relaying off and still returns true:
    // not relaying is not an error.
    if (!config.GetString("RelayServer", "Host", &m_relayIP) || config.GetSetting("RelayServer", "Port") == nullptr ||
        !readSettingInteger(config, "RelayServer", "Port", &port) ||
        !readSettingInteger(config, "RelayServer", "bRelay", &relay) || relay == 0 ||
        !readSettingInteger(config, "RelayServer", "BandwidthKBps", &bandwidthKBps) ||
        !readSettingInteger(config, "RelayServer", "SpoolMaxMB", &maxMB))
        return true;
    m_relayPort = static_cast<int32_t>(port);

    m_isRelayServer = true;
    // KB/s to bytes/s for ENet (100 becomes 102400); 0 leaves ENet's bandwidth unlimited.
    uint32_t bandwidth = static_cast<uint32_t>(bandwidthKBps) * 1024;
    // One peer, two channels: log lines go on channel 0 (Hand) and link messages on kLinkChannel.
    m_client = enet_host_create(nullptr, 1, 2, bandwidth, bandwidth);
    if (m_client == nullptr) {
        sLog.Error(kSource, "An error occurred while trying to create an ENet client host.");
        m_isRelayServer = false;
        return false;
    }

    // An empty SpoolDir keeps the backlog in memory only.
    m_spoolFolder = config.GetStringDefault("RelayServer", "SpoolDir", "");
    if (!m_spoolFolder.empty()) {
        m_spoolMaxMB = static_cast<uint32_t>(maxMB);
        // Megabytes to bytes.
        uint64_t maxBytes = static_cast<uint64_t>(m_spoolMaxMB) << 20;
        uint64_t segmentBytes = std::min(kMaxSegmentBytes, std::max(kMinSegmentBytes, maxBytes / 16));
        // When the spool cannot open, IsOpen stays false and every path below uses the memory
        // backlog.
        if (!m_spool.Open(m_spoolFolder.c_str(), maxBytes, segmentBytes))
            sLog.Error(kSource, "The relay keeps waiting log lines in memory (at most %zu).", kMaxLostData);
    }

    // Marks the first attempt, so that its failure is retried after kRetryAfterStart rather than
    // kRetryLater.
    m_firstAttempt = true;
    m_connecting = ConnectLogServer();
    if (m_connecting == nullptr) {
        sLog.Error(kSource, "An error occurred while connecting log center.");
        m_reconnectTime = unixNow() + kRetryAfterStart;
        m_firstAttempt = false;
    }
    Publish();
    return true;
}

// Resolves the configured host and starts an attempt, returning the peer in its connecting state
// with m_connectDeadline set; null when there is no client host, the name does not resolve or ENet
// has no free peer.
ENetPeer* RelayLogMgr::ConnectLogServer()
{
    if (m_client == nullptr)
        return nullptr;

    ENetAddress address;
    address.host = ENET_HOST_ANY;
    // ENet ports are 16 bits.
    address.port = static_cast<enet_uint16>(m_relayPort & 0xFFFF);
    ENetPeer* peer = nullptr;
    if (enet_address_set_host(&address, m_relayIP.c_str()) == 0)
        peer = enet_host_connect(m_client, &address, 2, 0);
    if (peer == nullptr) {
        sLog.Error(kSource, "Can not connect log center(%s:%d).", m_relayIP.c_str(), m_relayPort);
        return nullptr;
    }
    m_connectDeadline = monotonicMs() + kConnectWaitMs;
    return peer;
}

// Requires m_connecting; the reset drops the peer without any further event.
void RelayLogMgr::ConnectFailed()
{
    sLog.Error(kSource, "Really can not connect log center(%s:%d).", m_relayIP.c_str(), m_relayPort);
    enet_peer_reset(m_connecting);
    m_connecting = nullptr;
    if (m_firstAttempt) {
        sLog.Error(kSource, "An error occurred while connecting log center.");
        m_reconnectTime = unixNow() + kRetryAfterStart;
    } else {
        m_reconnectTime = unixNow() + kRetryLater;
    }
    m_firstAttempt = false;
}

// One call to enet_host_service; true when an event was handled. reconnectDelay is the wait before
// reconnecting after the established connection breaks.
bool RelayLogMgr::ServiceOnce(uint32_t timeoutMs, uint32_t reconnectDelay)
{
    ENetEvent event;
    int result = enet_host_service(m_client, &event, timeoutMs);
    // An error while connecting is the upstream host refusing (on loopback: nobody on the port).
    if (result < 0 && m_connecting != nullptr)
        ConnectFailed();
    if (result <= 0)
        return false;
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
        // Only the attempt this manager started counts; its peer becomes the connection.
        if (event.peer == m_connecting) {
            m_netPeer = m_connecting;
            m_connecting = nullptr;
            Connected();
            // ENet narrows a peer's reliable window whenever a round trip takes longer than the last
            // ones, which an upstream center busy with a burst always does; unless a bandwidth was set,
            // keep the window open.
            if (m_client->outgoingBandwidth == 0)
                enet_peer_throttle_configure(m_netPeer, ENET_PEER_PACKET_THROTTLE_INTERVAL,
                                             ENET_PEER_PACKET_THROTTLE_SCALE, 0);
            m_reconnectTime = 0;
            m_firstAttempt = false;
        }
        break;
    case ENET_EVENT_TYPE_RECEIVE:
        // Only link messages from the current connection are read; anything else is just
        // destroyed.
        if (event.peer == m_netPeer && event.channelID == kLinkChannel)
            HandleLink(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength);
        enet_packet_destroy(event.packet);
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        // A disconnect before the connection completed is a failed attempt, not a lost connection.
        if (event.peer == m_connecting) {
            ConnectFailed();
            break;
        }
        sLog.Error(kSource, "log-center disconnected");
        // m_connectionLost lets TakeBackReturned put the unreleased lines back once ENet returns
        // their packets; a disconnect carrying kLinkDisconnectWritesAll says the upstream wrote
        // everything it acknowledged.
        if (m_netPeer != nullptr) {
            m_netPeer = nullptr;
            m_connectionLost = true;
            m_upstreamWritesAll = event.data == kLinkDisconnectWritesAll;
            m_upstreamCenterId.store(0, std::memory_order_relaxed);
            m_reconnectTime = unixNow() + reconnectDelay;
        }
        break;
    default:
        break;
    }
    return true;
}

// Starts a connection in the waiting mode: written counts from the upstream are relative to
// m_connectionBase, and a welcome not received within kWelcomeWaitMs makes Update fall back to
// acknowledgement mode.
void RelayLogMgr::Connected()
{
    m_linkMode = kLinkWaitingForWelcome;
    m_welcomeDeadline = monotonicMs() + kWelcomeWaitMs;
    m_connectionBase = m_nextSequence;
    m_confirmedEnd = m_nextSequence;
    String hello = formatLinkMessage(LinkMessage{kLinkHello, centerId(), 0});
    ENetPacket* packet = enet_packet_create(hello.data(), hello.size(), ENET_PACKET_FLAG_RELIABLE);
    // A hello that could not be queued is destroyed here; the welcome deadline still applies.
    if (packet != nullptr && enet_peer_send(m_netPeer, kLinkChannel, packet) != 0)
        enet_packet_destroy(packet);
}

void RelayLogMgr::SetLinkMode(LinkMode mode)
{
    m_linkMode = mode;
    if (mode == kLinkConfirmed)
        sLog.Notice(kSource, "Relaying to log center %s:%d: a line is released once it confirms it wrote it.",
                    m_relayIP.c_str(), m_relayPort);
    else
        sLog.Notice(kSource,
                    "Relaying to log center %s:%d: it does not confirm what it writes, so a line is released once "
                    "it acknowledges it.",
                    m_relayIP.c_str(), m_relayPort);
}

// The welcome's second field equal to this center's own id, or an upstream message naming it,
// means the upstream relays back here.
void RelayLogMgr::HandleLink(const char* data, size_t length)
{
    LinkMessage message = parseLinkMessage(data, length);
    switch (message.kind) {
    case kLinkWelcome:
        if (m_linkMode != kLinkWaitingForWelcome)
            break;
        if (message.second == centerId()) {
            RefuseLoop();
            break;
        }
        m_upstreamCenterId.store(message.first, std::memory_order_relaxed);
        SetLinkMode(kLinkConfirmed);
        break;
    case kLinkUpstream:
        if (m_linkMode == kLinkConfirmed && message.first == centerId())
            RefuseLoop();
        break;
    case kLinkWritten:
        // A written count is accepted only when it does not exceed what this connection sent and
        // moves the confirmed end forward: base 100, next 150, count 30 gives m_confirmedEnd 130.
        if (m_linkMode == kLinkConfirmed && message.first <= m_nextSequence - m_connectionBase &&
            m_connectionBase + message.first > m_confirmedEnd) {
            m_confirmedEnd = m_connectionBase + message.first;
            ReleaseDelivered();
        }
        break;
    default:
        break;
    }
}

// Turns relaying off for the rest of the run: with m_isRelayServer false, Update and RelayLog do
// nothing, and a zero m_reconnectTime starts no new attempt.
void RelayLogMgr::RefuseLoop()
{
    sLog.Error(kSource,
               "The log center %s:%d relays back to this center: relaying to it would send every line round in a "
               "loop, so this center does not relay.",
               m_relayIP.c_str(), m_relayPort);
    enet_peer_disconnect_now(m_netPeer, 0);
    m_netPeer = nullptr;
    // Lets TakeBackReturned handle the lines this connection still held.
    m_connectionLost = true;
    m_upstreamCenterId.store(0, std::memory_order_relaxed);
    m_reconnectTime = 0;
    m_isRelayServer = false;
}

void RelayLogMgr::Update()
{
    if (!m_isRelayServer)
        return;

    // Syncs the spool at the start of each pass as well as after every slice below.
    m_spool.Sync();
    // A new attempt only once the retry time has passed and neither a connection nor an attempt
    // exists; when it cannot start, another try follows kRetryLater seconds on.
    if (m_reconnectTime != 0 && m_reconnectTime < unixNow() && m_netPeer == nullptr && m_connecting == nullptr) {
        m_connecting = ConnectLogServer();
        m_reconnectTime = m_connecting != nullptr ? 0 : unixNow() + kRetryLater;
    }

    TakeBackReturned();
    ReportDropped(false);
    if (m_netPeer != nullptr && m_linkMode == kLinkWaitingForWelcome && monotonicMs() >= m_welcomeDeadline)
        SetLinkMode(kLinkAcknowledged);
    SendLostLog();

    // While a backlog is being sent, service in short slices and top ENet up after each; otherwise wait
    // for events, for at most the rest of the pass.
    uint64_t deadline = monotonicMs() + kPassWaitMs;
    for (;;) {
        bool sending = CanSend() && HasBacklog();
        uint64_t now = monotonicMs();
        // 1 ms slices while a backlog can go, so that ENet is topped up often; otherwise the rest
        // of the pass, or 0 once it is used.
        uint32_t wait = sending ? kPumpSliceMs : static_cast<uint32_t>(deadline > now ? deadline - now : 0);
        bool event = ServiceOnce(wait, kRetryLater);
        TakeBackReturned();
        // The attempt took longer than kConnectWaitMs.
        if (m_connecting != nullptr && monotonicMs() >= m_connectDeadline)
            ConnectFailed();
        if (!m_isRelayServer)
            break;  // a loop was refused
        if (m_netPeer != nullptr && m_linkMode == kLinkWaitingForWelcome && monotonicMs() >= m_welcomeDeadline)
            SetLinkMode(kLinkAcknowledged);
        SendLostLog();
        m_spool.Sync();  // keeps what a crash sends twice to the last slice
        // An event means more may be waiting, so the loop goes on until the pass is used or
        // neither sending nor events remain.
        if (monotonicMs() >= deadline || (!sending && !event))
            break;
    }
    Publish();
}

// ------------------------------------------------------------------------------------------------
// Sending
// ------------------------------------------------------------------------------------------------

void RelayLogMgr::RelayLog(const char* log, size_t len)
{
    if (!m_isRelayServer)
        return;

    // With a spool open every line goes through it, even when it could go at once; SendLostLog
    // reads it from there. Only a full spool counts toward the dropped report.
    if (m_spool.IsOpen()) {
        Spool::AppendResult result = m_spool.Append(log, len);
        if (result != Spool::kAppended) {
            ++m_droppedTotal;
            if (result == Spool::kFull)
                ++m_dropped;  // write failures are reported by the spool
        }
        return;
    }

    // Straight to ENet only when no backlog waits, so order is kept, and the bytes in flight are
    // under kMaxInFlightBytes.
    bool direct = CanSend() && m_lostData.empty() && m_inFlightBytes < kMaxInFlightBytes;
    if (!direct && m_lostData.size() >= kMaxLostData) {
        ++m_dropped;
        ++m_droppedTotal;
        return;
    }
    // NUL-terminated, because lines in the memory backlog get their length back from strlen.
    char* copy = static_cast<char*>(OALLOC(len + 1));
    memcpy(copy, log, len);
    copy[len] = '\0';
    // Waiting datagrams go first, so that the upstream center gets every log in arrival order.
    if (direct) {
        // With NO_ALLOCATE the packet uses the copy itself; its in-flight entry owns it until
        // ReleaseDelivered or FreeAll frees it.
        ENetPacket* packet = enet_packet_create(copy, len, ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
        if (packet != nullptr && Hand(packet, copy, len))
            return;
    }
    // A copy that could not be handed waits in the backlog, or is dropped when that is full.
    KeepLost(copy);
}

bool RelayLogMgr::HasBacklog() const
{
    return m_spool.IsOpen() ? m_spool.HasUnread() : !m_lostData.empty();
}

void RelayLogMgr::SendLostLog()
{
    // Spool records are copied into their packets, so their entries hold no data but the spool
    // position after the record, which ReleaseDelivered consumes up to.
    while (CanSend() && m_inFlightBytes < kMaxInFlightBytes) {
        if (m_spool.IsOpen()) {
            size_t len = 0;
            const char* data = m_spool.Peek(&len);
            if (data == nullptr)
                return;
            ENetPacket* packet = enet_packet_create(data, len, ENET_PACKET_FLAG_RELIABLE);
            if (packet == nullptr || !Hand(packet, nullptr, len))
                return;
            m_inFlight.back().end = m_spool.Advance();
        } else {
            if (m_lostData.empty())
                return;
            char* copy = m_lostData.front();
            size_t len = strlen(copy);
            ENetPacket* packet =
                enet_packet_create(copy, len, ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
            if (packet == nullptr || !Hand(packet, copy, len))
                return;
            // A memory line leaves the backlog only once ENet took it.
            m_lostData.pop_front();
        }
    }
}

// Records one handed packet; false when ENet refused it, and then the caller still owns the copy.
bool RelayLogMgr::Hand(ENetPacket* packet, char* copy, size_t len)
{
    packet->userData = reinterpret_cast<void*>(static_cast<uintptr_t>(m_nextSequence));
    packet->freeCallback = OnPacketFree;
    if (enet_peer_send(m_netPeer, 0, packet) != 0) {
        // Cleared so that OnPacketFree never sees a packet that has no entry.
        packet->freeCallback = nullptr;
        enet_packet_destroy(packet);
        return false;
    }
    // Keeps the rule that entry i has sequence m_firstSequence + i.
    if (m_inFlight.empty())
        m_firstSequence = m_nextSequence;
    m_inFlight.push_back(InFlight{copy, static_cast<uint32_t>(len), false, false, Spool::Position{0, 0}});
    ++m_nextSequence;
    ++m_pending;
    ++m_sent;
    m_inFlightBytes += len + kPacketAllowance;
    return true;
}

// ENet releases a relayed packet: acknowledged (SENT) or given up by a reset of the peer.
void RelayLogMgr::OnPacketFree(ENetPacket* packet)
{
    // ENet's callback carries no context, so the manager is found as the singleton.
    RelayLogMgr* self = getSingletonPtr();
    uint64_t sequence = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(packet->userData));
    ASSERT(self != nullptr && sequence >= self->m_firstSequence &&
           sequence - self->m_firstSequence < self->m_inFlight.size() && self->m_pending > 0);
    InFlight& entry = self->m_inFlight[static_cast<size_t>(sequence - self->m_firstSequence)];
    --self->m_pending;
    // ENet sets SENT once the peer acknowledged the packet; otherwise the packet came back
    // unacknowledged through a reset.
    if (packet->flags & ENET_PACKET_FLAG_SENT) {
        entry.acknowledged = true;
        self->ReleaseDelivered();
    } else {
        entry.returned = true;
        ++self->m_returnedCount;
    }
}

// Frees entries from the front only, so an acknowledged entry behind an unacknowledged one waits.
// In confirmed mode an entry must also lie below m_confirmedEnd, unless anyAcknowledged says the
// upstream wrote every acknowledged line.
void RelayLogMgr::ReleaseDelivered(bool anyAcknowledged)
{
    const bool confirming = m_linkMode == kLinkConfirmed && !anyAcknowledged;
    while (!m_inFlight.empty() && m_inFlight.front().acknowledged &&
           (!confirming || m_firstSequence < m_confirmedEnd)) {
        InFlight& entry = m_inFlight.front();
        if (entry.data != nullptr)
            OFREE(entry.data);
        else
            m_spool.Consume(entry.end);
        m_inFlightBytes -= entry.length + kPacketAllowance;
        ++m_acknowledged;
        m_inFlight.pop_front();
        ++m_firstSequence;
    }
}

// Runs once a connection broke or packets came back, and only after ENet holds none of this
// manager's packets.
void RelayLogMgr::TakeBackReturned()
{
    // ENet gives back every packet of a peer at once; wait until none is left with it.
    if ((m_returnedCount == 0 && !m_connectionLost) || m_pending != 0)
        return;
    if (m_upstreamWritesAll)
        ReleaseDelivered(true);
    // Acknowledged entries still here were not confirmed written and are about to be sent again.
    size_t again = 0;
    for (const InFlight& entry : m_inFlight)
        again += entry.acknowledged ? 1 : 0;
    if (again != 0) {
        m_sentAgain += again;
        sLog.Error(kSource,
                   "%zu log lines the log center acknowledged were not confirmed written when the connection broke: "
                   "they go again, so it may hold them twice.",
                   again);
    }
    // Everything in the backlog arrived after the datagrams that were already handed to ENet.
    if (m_spool.IsOpen()) {
        // Spool records in flight were only read, not consumed, so rewinding sends them again.
        m_spool.Rewind();
    } else {
        // Memory copies go back in front of the backlog in their order; past kMaxLostData the
        // newest at the back are dropped.
        LostData back;
        for (const InFlight& entry : m_inFlight)
            if (entry.data != nullptr)
                back.push_back(entry.data);
        m_lostData.insert(m_lostData.begin(), back.begin(), back.end());
        while (m_lostData.size() > kMaxLostData) {
            OFREE(m_lostData.back());
            m_lostData.pop_back();
            ++m_dropped;
            ++m_droppedTotal;
        }
    }
    m_inFlight.clear();
    // Sequences keep growing across connections; only the list restarts.
    m_firstSequence = m_nextSequence;
    m_inFlightBytes = 0;
    m_returnedCount = 0;
    m_connectionLost = false;
    m_upstreamWritesAll = false;
}

// Takes ownership of the copy: it is kept or freed.
void RelayLogMgr::KeepLost(char* copy)
{
    if (m_lostData.size() >= kMaxLostData) {
        OFREE(copy);
        ++m_dropped;
        ++m_droppedTotal;
        return;
    }
    m_lostData.push_back(copy);
}

// ------------------------------------------------------------------------------------------------
// Reports and the end
// ------------------------------------------------------------------------------------------------

void RelayLogMgr::ReportDropped(bool now)
{
    // The spool's own losses join the total on every call.
    uint64_t spoolLost = m_spool.TakeLost();
    m_droppedTotal += spoolLost;
    // Reports at most once per kDropReportInterval seconds unless `now`; the first report is never
    // held back.
    if (m_dropped == 0 || (!now && m_lastDropReport != 0 && unixNow() - m_lastDropReport < kDropReportInterval))
        return;
    if (m_spool.IsOpen())
        sLog.Error(kSource, "%" PRIu64 " log lines were not relayed: the relay spool %s is full (%u MB).", m_dropped,
                   m_spoolFolder.c_str(), m_spoolMaxMB);
    else
        sLog.Error(kSource, "%" PRIu64 " log lines were not relayed: more than %zu waited for the log center.",
                   m_dropped, kMaxLostData);
    m_dropped = 0;
    m_lastDropReport = unixNow();
}

// Relaxed stores: each counter is read on its own.
void RelayLogMgr::Publish()
{
    m_counters.sent.store(m_sent, std::memory_order_relaxed);
    m_counters.acknowledged.store(m_acknowledged, std::memory_order_relaxed);
    m_counters.sentAgain.store(m_sentAgain, std::memory_order_relaxed);
    m_counters.dropped.store(m_droppedTotal, std::memory_order_relaxed);
    m_counters.backlogMemory.store(m_lostData.size(), std::memory_order_relaxed);
    m_counters.backlogSpool.store(m_spool.Records(), std::memory_order_relaxed);
    m_counters.spoolBytes.store(m_spool.IsOpen() ? m_spool.Bytes() : 0, std::memory_order_relaxed);
}

void RelayLogMgr::Close()
{
    if (m_client == nullptr)
        return;

    if (m_connecting != nullptr) {
        enet_peer_reset(m_connecting);
        m_connecting = nullptr;
    }
    if (m_netPeer != nullptr) {
        // Lines ENet already gave back are put back first, so the sending below keeps arrival
        // order.
        TakeBackReturned();
        // Nothing went on this connection yet: what goes now counts on acknowledgements.
        if (m_linkMode == kLinkWaitingForWelcome)
            m_linkMode = kLinkAcknowledged;
        // Without a spool this is the last chance for the memory backlog.
        if (!m_spool.IsOpen()) {
            while (!m_lostData.empty()) {
                char* copy = m_lostData.front();
                size_t len = strlen(copy);
                ENetPacket* packet =
                    enet_packet_create(copy, len, ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
                if (packet == nullptr || !Hand(packet, copy, len))
                    break;
                m_lostData.pop_front();
            }
        }
        // One deadline for the confirmation wait and the disconnect wait, so Close takes at most
        // kCloseWaitMs.
        const uint64_t deadline = monotonicMs() + kCloseWaitMs;
        // A confirming upstream center gets the time to confirm what it was sent, so that a clean stop
        // leaves nothing to send twice.
        while (m_linkMode == kLinkConfirmed && m_netPeer != nullptr && !m_inFlight.empty() &&
               monotonicMs() < deadline)
            ServiceOnce(kPumpSliceMs * 10, kRetryLater);
        // Unlike enet_peer_disconnect, this lets ENet deliver what it holds before it disconnects.
        if (m_netPeer != nullptr)
            enet_peer_disconnect_later(m_netPeer, 0);
        ENetEvent event;
        // Only link messages and the disconnect matter now; log lines from the upstream are not
        // expected.
        for (uint64_t now = monotonicMs(); m_netPeer != nullptr && now < deadline; now = monotonicMs()) {
            if (enet_host_service(m_client, &event, static_cast<uint32_t>(deadline - now)) <= 0)
                break;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                if (event.channelID == kLinkChannel)
                    HandleLink(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength);
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                m_netPeer = nullptr;
            }
        }
        // No clean disconnect in time: the reset gives up what ENet still holds.
        if (m_netPeer != nullptr) {
            enet_peer_reset(m_netPeer);
            m_netPeer = nullptr;
        }
    }
    enet_host_destroy(m_client);
    m_client = nullptr;
    // After the host is gone, whatever ENet returned during the waits is taken back too.
    TakeBackReturned();

    // The spool keeps its waiting lines on disk and only reports them; without a spool the backlog
    // counts as lost and is freed.
    if (m_spool.IsOpen()) {
        ReportDropped(true);
        uint64_t waiting = m_spool.Records();
        m_spool.Close();
        if (waiting != 0)
            sLog.Notice(kSource, "%" PRIu64 " log lines wait in the relay spool %s for the log center.", waiting,
                        m_spoolFolder.c_str());
    } else {
        m_dropped += m_lostData.size();
        m_droppedTotal += m_lostData.size();
        if (m_dropped != 0)
            sLog.Error(kSource, "%" PRIu64 " log lines could not be relayed to the log center (%s:%d) and are lost.",
                       m_dropped, m_relayIP.c_str(), m_relayPort);
        m_dropped = 0;
        FreeAll();
    }
    Publish();
}

// Frees every line copy owned by the backlog or the in-flight list; in-flight entries of spool
// records own none.
void RelayLogMgr::FreeAll()
{
    for (char* copy : m_lostData)
        OFREE(copy);
    m_lostData.clear();
    for (const InFlight& entry : m_inFlight)
        if (entry.data != nullptr)
            OFREE(entry.data);
    m_inFlight.clear();
}
