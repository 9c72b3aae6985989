/*
 * Runs the log center. Run loads and checks the configuration, loads the store, and starts the
 * stats thread, the thread pool, the signal handlers and the store. It then runs MainLoop and
 * undoes those steps afterwards. MainLoop serves one ENet host: datagrams go to DataHandler, and
 * each wake of the loop is flushed as one block. For peers that said hello on the link channel,
 * each block's queued number is paired with the peer's received count, and the count is sent back
 * once that block is written. On a stop, peers are drained within the stop budget, and what is
 * still held behind a gap is then written out of order.
 */
#include "scribehall/Server.h"

#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "Common/Config.h"
#include "Common/NGLog.h"
#include "Common/Threading/ThreadPool.h"
#include "scribehall/CenterLink.h"
#include "scribehall/DataHandler.h"
#include "scribehall/PeerTable.h"
#include "scribehall/RelayLogMgr.h"
#include "scribehall/Settings.h"
#include "scribehall/StatsServer.h"
#include "scribehall/StopBudget.h"

std::atomic<bool> g_running(true);

namespace {

// SIGPIPE, SIGHUP and SIGUSR1 fall to the default case of _OnSignal. They are caught and ignored,
// so none of them stops or kills the process.
const int kHandledSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2};

const size_t kMaxPeers = 4094;
// Link messages travel on kLinkChannel; every other channel carries datagrams for the store.
const size_t kChannels = 2;
// The kernel's receive buffer of the server socket (it grants at most net.core.rmem_max). ENet asks for
// 256 KiB, which the kernel charges with each datagram's own bookkeeping: some hundreds of datagrams,
// about a millisecond of full load. A loop that loses its core for longer than that would drop
// datagrams, and their senders would stall until ENet resends them.
const int kReceiveBufferBytes = 4 << 20;
// ENet resumes its wait after a signal, so the loop looks at g_running after at most this long.
const enet_uint32 kServiceWaitMs = 100;
// Short wait while draining, so that peer states and the stop budget are looked at about every 10
// ms.
const enet_uint32 kDrainServiceMs = 10;

// Reliable datagrams ENet has received and acknowledged from `peer` but holds back until a datagram
// before them, lost on the way, is resent.
size_t heldDatagrams(ENetPeer& peer)
{
    size_t held = 0;
    // A peer whose channels are not set up yet counts as holding nothing.
    for (size_t i = 0; peer.channels != nullptr && i < peer.channelCount; ++i)
        held += enet_list_size(&peer.channels[i].incomingReliableCommands);
    return held;
}

bool isOpen(const ENetPeer& peer)
{
    return peer.state != ENET_PEER_STATE_DISCONNECTED && peer.state != ENET_PEER_STATE_ZOMBIE;
}

uint64_t linesWritten(const StoreCounters& counters)
{
    // The relaxed loads give a snapshot: lines being written at the same moment may not be in the
    // total yet.
    uint64_t total = 0;
    for (const std::atomic<uint64_t>& lines : counters.linesWritten)
        total += lines.load(std::memory_order_relaxed);
    return total;
}

std::atomic<bool> g_flushConsole(false);  // set by SIGUSR2, acted on by the receive loop

}  // namespace

bool CServer::Run(const char* configPath)
{
    MainConfig& config = MainConfig::getSingleton();
    sLog.Notice("Config", "Loading Config Files...\n");
    if (!config.SetSource(configPath)) {
        sLog.Error("Config", "%s", configPath);
        return false;
    }
    sLog.Success("Config", "%s", configPath);
    int64_t logLevel = 3;
    if (!checkSettings(config) || !readSettingInteger(config, "LogLevel", "Screen", &logLevel))
        return false;
    sLog.log_level = static_cast<int>(logLevel);
    // Either load failing ends Run before the stats thread, the thread pool or the signal handlers
    // are started, so nothing needs undoing.
    if (!DataHandler::getSingleton().LoadRoots() || !DataHandler::getSingleton().LoadSink())
        return false;

    printf("scribehall %s-%s-%s :: Log Server\n", "Release", "Linux", "X64");
    sLog.Line();
    printf("The key combination <Ctrl-C> will safely shut down the server at any time.\n");
    sLog.Line();
    if (geteuid() == 0 || getegid() == 0)
        sLog.LargeErrorMessage(2, "You are running as root.", "This is not needed, and may be a possible security risk.",
                               "It is advised to hit CTRL+C now and", "start as a non-privileged user.", nullptr);

    // Ends its thread when Run returns, before the counters it reads are deleted.
    StatsServer stats;
    stats.Start();

    // The pool starts before the signals are hooked and before the store starts. Cleanup runs
    // while the handlers are still in place, so a second Ctrl-C during the cleanup only clears
    // g_running again instead of killing the process.
    CThreadPool::getSingleton().Startup();
    _HookSignals();
    DataHandler::Startup();

    // False only when MainLoop could not read the port, resolve the host or bind; that becomes
    // Run's result.
    bool bound = MainLoop();

    DataHandler::Cleanup();
    _UnhookSignals();
    CThreadPool::getSingleton().ShowStats();
    CThreadPool::getSingleton().Shutdown();
    // m_linesAtStop was taken when the receive loop ended. The difference counts the lines written
    // from the stop signal through the store's cleanup.
    m_linesAfterStop = linesWritten(DataHandler::getSingleton().Counters()) - m_linesAtStop;
    return bound;
}

void CServer::ReportStop() const
{
    // Nothing is printed when the stop never began, for example when MainLoop failed before its
    // loop.
    if (!stopBegun())
        return;
    uint64_t elapsed = stopElapsedMs();
    // Tenths are cut, not rounded: an elapsed time of 2345 ms gives 2 and 345 / 100 = 3, printed
    // as "2.3 s".
    sLog.Notice("Shutdown",
                "Stop took %" PRIu64 ".%01" PRIu64 " s (at most %" PRIu64 "): %" PRIu64
                " lines written after the stop signal, %zu of them out of order.",
                elapsed / 1000, elapsed % 1000 / 100, kStopBudgetMs / 1000, m_linesAfterStop, m_outOfOrder);
}

bool CServer::MainLoop()
{
    MainConfig& config = MainConfig::getSingleton();
    int64_t port = 0;
    if (!readSettingInteger(config, "Listen", "WorldServerPort", &port))
        return false;
    String host = config.GetStringDefault("Listen", "Host", "0.0.0.0");

    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(port);
    if (host != "0.0.0.0" && enet_address_set_host(&address, host.c_str()) != 0) {
        sLog.Error("Log Center", "Listen host \"%s\" does not resolve to an address.", host.c_str());
        return false;
    }
    // Zero incoming and outgoing bandwidth tells ENet not to throttle.
    ENetHost* server = enet_host_create(&address, kMaxPeers, kChannels, 0, 0);
    if (server == nullptr) {
        sLog.Error("Log Center", "Bind udp address(%d) fail!", static_cast<int>(port));
        return false;
    }
    enet_socket_set_option(server->socket, ENET_SOCKOPT_RCVBUF, kReceiveBufferBytes);  // less is fine too

    WatchPeerTable(server);
    sLog.Notice("Loop", "Enter main loop...");
    DataHandler& store = DataHandler::getSingleton();
    ENetEvent event;
    while (g_running.load()) {
        // exchange clears the flag, so each SIGUSR2 causes one flush.
        if (g_flushConsole.exchange(false)) {
            fflush(stdout);
            fflush(stderr);
        }
        // MarkRelayPeers must follow FlushReceived: only then does BlocksQueued cover the
        // datagrams just counted for each relay peer.
        if (enet_host_service(server, &event, kServiceWaitMs) > 0) {
            HandleEvent(event);
            // Everything else ENet has ready goes into the same block.
            while (enet_host_check_events(server, &event) > 0)
                HandleEvent(event);
            store.FlushReceived();
            MarkRelayPeers();
        }
        // These run on every pass, even one with no event, so write confirmations reach relay
        // peers as the writer catches up.
        ConfirmRelayPeers();
        ShortenHalfOpenTimeouts(server);
    }
    // The budget clock starts here, and the written-line count is taken at the same moment for the
    // report.
    stopBegin();
    m_linesAtStop = linesWritten(store.Counters());
    DrainPeers(server);
    // peer->data points into m_relayPeers, so every link is dropped before the host and its peers
    // are destroyed.
    for (ENetPeer* peer = server->peers; peer < server->peers + server->peerCount; ++peer)
        ForgetRelayPeer(peer);
    enet_host_destroy(server);
    return true;
}

// Keeps receiving until every peer is closed. Each peer holding nothing behind a gap is
// disconnected with kLinkDisconnectWritesAll, which tells its relay that everything acknowledged
// will be written. Peers still holding datagrams get time to receive the resends, until
// kStopReceiveEndMs of the budget is used up.
void CServer::DrainPeers(ENetHost* server)
{
    DataHandler& store = DataHandler::getSingleton();
    ENetEvent event;
    for (;;) {
        // Everything ENet has ready goes to the store first: letting a peer go drops its queues.
        while (enet_host_check_events(server, &event) > 0)
            HandleEvent(event);
        store.FlushReceived();

        size_t open = 0;
        for (ENetPeer* peer = server->peers; peer < server->peers + server->peerCount; ++peer) {
            if (!isOpen(*peer))
                continue;
            ++open;
            // No service call comes between this check and the disconnect, so nothing acknowledged can
            // arrive in between. A peer that is disconnecting gets nothing acknowledged any more.
            if (peer->state != ENET_PEER_STATE_DISCONNECTING &&
                peer->state != ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT && heldDatagrams(*peer) == 0)
                enet_peer_disconnect(peer, kLinkDisconnectWritesAll);
        }
        if (open == 0)
            return;
        if (stopLeftMs(kStopReceiveEndMs) == 0) {
            WriteHeldOutOfOrder(server);
            return;
        }
        // Only one event is handled here; anything else ready is picked up by the check at the top
        // of the next pass.
        if (enet_host_service(server, &event, kDrainServiceMs) > 0)
            HandleEvent(event);
    }
}

void CServer::WriteHeldOutOfOrder(ENetHost* server)
{
    DataHandler& store = DataHandler::getSingleton();
    // Counts datagrams that still lack fragments; they are reported, not written.
    size_t partial = 0;
    for (ENetPeer* peer = server->peers; peer < server->peers + server->peerCount; ++peer) {
        if (!isOpen(*peer) || peer->state == ENET_PEER_STATE_DISCONNECTING ||
            peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT)
            continue;
        for (size_t i = 0; peer->channels != nullptr && i < peer->channelCount; ++i) {
            ENetList& held = peer->channels[i].incomingReliableCommands;
            for (ENetListIterator it = enet_list_begin(&held); it != enet_list_end(&held); it = enet_list_next(it)) {
                const ENetIncomingCommand& command = *reinterpret_cast<const ENetIncomingCommand*>(it);
                if (command.packet == nullptr)
                    continue;
                // A datagram of several fragments counts as acknowledged to its sender only once every
                // fragment was: one still missing some was never acknowledged.
                if (command.fragmentsRemaining != 0) {
                    ++partial;
                    continue;
                }
                // Pushed in the order ENet holds them, which skips the missing datagram before
                // them.
                store.PushData(reinterpret_cast<const char*>(command.packet->data), command.packet->dataLength);
                ++m_outOfOrder;
            }
        }
        enet_peer_disconnect(peer, kLinkDisconnectWritesAll);  // drops the queues just copied
    }
    // Flushed as one more block, so the copies are in the store before the host is destroyed.
    store.FlushReceived();
    enet_host_flush(server);  // the disconnects leave before the host goes
    if (m_outOfOrder != 0)
        sLog.Error("Shutdown",
                   "%zu lines held behind a gap were written out of order: their senders did not resend the "
                   "datagrams before them within %u seconds of the stop signal.",
                   m_outOfOrder, static_cast<unsigned>(kStopReceiveEndMs / 1000));
    if (partial != 0)
        sLog.Notice("Shutdown", "%zu datagrams of several fragments were incomplete at the stop: their senders did "
                                "not see them acknowledged.",
                    partial);
}

void CServer::HandleEvent(ENetEvent& event)
{
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
    case ENET_EVENT_TYPE_DISCONNECT: {
        // Passing one byte less than the buffer keeps a terminating zero even if the address fills
        // the rest.
        char ip[128] = {0};
        enet_address_get_host_ip(&event.peer->address, ip, sizeof(ip) - 1);
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            PeerConnected(event.peer);
            sLog.Debug("Log", "A newer client connected from %s:%u.", ip, event.peer->address.port);
        } else {
            sLog.Debug("Log", "%s:%u disconected.", ip, event.peer->address.port);
            ForgetRelayPeer(event.peer);
        }
        break;
    }
    case ENET_EVENT_TYPE_RECEIVE:
        if (event.channelID == kLinkChannel) {
            HandleLink(event.peer, reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength);
        } else {
            // Only peers that said hello have data set; their count is what ConfirmRelayPeers
            // later reports as written.
            if (event.peer->data != nullptr)
                ++static_cast<RelayPeer*>(event.peer->data)->received;
            DataHandler::getSingleton().PushData(reinterpret_cast<const char*>(event.packet->data),
                                                 event.packet->dataLength);
        }
        // The packet is destroyed on both branches, so PushData and HandleLink may use its bytes
        // only during the call.
        enet_packet_destroy(event.packet);
        break;
    default:
        break;
    }
}

namespace {

void sendLink(ENetPeer* peer, const LinkMessage& message)
{
    String bytes = formatLinkMessage(message);
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet != nullptr && enet_peer_send(peer, kLinkChannel, packet) != 0)
        enet_packet_destroy(packet);
}

}  // namespace

void CServer::HandleLink(ENetPeer* peer, const char* data, size_t length)
{
    LinkMessage message = parseLinkMessage(data, length);
    // Anything but a hello is ignored here, and so is a second hello from the same peer, since its
    // data is already set.
    if (message.kind != kLinkHello || peer->data != nullptr)
        return;
    // peer->data points at the new element. That holds only while RelayPeers keeps element
    // addresses across later insertions and erasures.
    m_relayPeers.push_back(RelayPeer());
    RelayPeer& relay = m_relayPeers.back();
    relay.peer = peer;
    relay.received = 0;
    relay.marked = 0;
    relay.confirmed = 0;
    peer->data = &relay;
    char ip[128] = {0};
    enet_address_get_host_ip(&peer->address, ip, sizeof(ip) - 1);
    sLog.Notice("Log", "The log center %s:%u (center %016" PRIx64 ") relays to this center: it is told what is written.",
                ip, peer->address.port, message.first);
    // The welcome carries this center's id and the id of the center it relays to, so the relay can
    // see a loop and refuse it.
    sendLink(peer, LinkMessage{kLinkWelcome, centerId(), RelayLogMgr::getSingleton().UpstreamCenterId()});
}

void CServer::MarkRelayPeers()
{
    const uint64_t block = DataHandler::getSingleton().BlocksQueued();
    for (RelayPeer& relay : m_relayPeers) {
        // Marks pair a queued block with the cumulative received count. For example, 40 received
        // by the time block 7 is queued gives the mark (7, 40).
        if (relay.received == relay.marked)
            continue;
        relay.marks.emplace_back(block, relay.received);
        relay.marked = relay.received;
    }
}

void CServer::ConfirmRelayPeers()
{
    if (m_relayPeers.empty())
        return;
    const uint64_t written = DataHandler::getSingleton().BlocksWritten();
    const uint64_t upstream = RelayLogMgr::getSingleton().UpstreamCenterId();
    for (RelayPeer& relay : m_relayPeers) {
        uint64_t count = relay.confirmed;
        // Marks are in rising block order. Every mark whose block is written is popped, and the
        // last one wins: once BlocksWritten reaches 7, the mark (7, 40) makes the peer's confirmed
        // count 40.
        while (!relay.marks.empty() && relay.marks.front().first <= written) {
            count = relay.marks.front().second;
            relay.marks.pop_front();
        }
        if (count != relay.confirmed) {
            relay.confirmed = count;
            sendLink(relay.peer, LinkMessage{kLinkWritten, count, 0});
        }
        // A change of upstream is sent once to each relay peer present. Peers that connect later
        // learn the current one from their welcome.
        if (upstream != m_announcedUpstream)
            sendLink(relay.peer, LinkMessage{kLinkUpstream, upstream, 0});
    }
    // Updated only when relay peers exist, so a change seen with none is still announced to the
    // first pass that has some.
    m_announcedUpstream = upstream;
}

void CServer::ForgetRelayPeer(ENetPeer* peer)
{
    // Peers that never said hello have nothing to forget.
    if (peer->data == nullptr)
        return;
    for (RelayPeers::iterator it = m_relayPeers.begin(); it != m_relayPeers.end(); ++it) {
        if (&*it == peer->data) {
            m_relayPeers.erase(it);
            break;
        }
    }
    peer->data = nullptr;
}

void CServer::_HookSignals()
{
    for (int sig : kHandledSignals)
        signal(sig, _OnSignal);
}

void CServer::_UnhookSignals()
{
    for (int sig : kHandledSignals)
        signal(sig, SIG_DFL);
}

// Runs in signal context: only lock-free flags are touched.
void CServer::_OnSignal(int sig)
{
    switch (sig) {
    case SIGINT:
    case SIGTERM:
    case SIGABRT:
        // SIGABRT is treated as a request to stop, like SIGINT and SIGTERM.
        g_running.store(false);
        break;
    case SIGUSR2:
        g_flushConsole.store(true);
        break;
    default:
        break;
    }
    // Installs the handler again for systems where signal() resets to the default on each
    // delivery.
    signal(sig, _OnSignal);
}
