#include "scribehall/Server.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "Common/Config.h"
#include "Common/NGLog.h"
#include "Common/Threading/ThreadPool.h"
#include "scribehall/DataHandler.h"
#include "scribehall/StatsServer.h"

std::atomic<bool> g_running(true);

namespace {

const int kHandledSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2};

const size_t kMaxPeers = 4094;
const size_t kChannels = 2;
// ENet resumes its wait after a signal, so the loop looks at g_running after at most this long.
const enet_uint32 kServiceWaitMs = 100;
const int kDefaultPort = 6029;
const uint64_t kDrainMs = 5000;        // how long a stop waits for the senders' connections to close
const enet_uint32 kDrainServiceMs = 10;

uint64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Reliable datagrams ENet has received and acknowledged from `peer` but holds back until a datagram
// before them, lost on the way, is resent.
size_t heldDatagrams(ENetPeer& peer)
{
    size_t held = 0;
    for (size_t i = 0; peer.channels != nullptr && i < peer.channelCount; ++i)
        held += enet_list_size(&peer.channels[i].incomingReliableCommands);
    return held;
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
    sLog.log_level = config.GetIntDefault("LogLevel", "Screen", 3);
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

    CThreadPool::getSingleton().Startup();
    _HookSignals();
    DataHandler::Startup();

    bool bound = MainLoop();

    DataHandler::Cleanup();
    _UnhookSignals();
    CThreadPool::getSingleton().ShowStats();
    CThreadPool::getSingleton().Shutdown();
    return bound;
}

bool CServer::MainLoop()
{
    MainConfig& config = MainConfig::getSingleton();
    int port = static_cast<enet_uint16>(config.GetIntDefault("Listen", "WorldServerPort", kDefaultPort));
    String host = config.GetStringDefault("Listen", "Host", "0.0.0.0");

    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(port);
    if (host != "0.0.0.0" && enet_address_set_host(&address, host.c_str()) != 0) {
        sLog.Error("Log Center", "Listen host \"%s\" does not resolve to an address.", host.c_str());
        return false;
    }
    ENetHost* server = enet_host_create(&address, kMaxPeers, kChannels, 0, 0);
    if (server == nullptr) {
        sLog.Error("Log Center", "Bind udp address(%d) fail!", port);
        return false;
    }

    sLog.Notice("Loop", "Enter main loop...");
    DataHandler& store = DataHandler::getSingleton();
    ENetEvent event;
    while (g_running.load()) {
        if (g_flushConsole.exchange(false)) {
            fflush(stdout);
            fflush(stderr);
        }
        if (enet_host_service(server, &event, kServiceWaitMs) > 0) {
            HandleEvent(event);
            // Everything else ENet has ready goes into the same block.
            while (enet_host_check_events(server, &event) > 0)
                HandleEvent(event);
            store.FlushReceived();
        }
    }
    DrainPeers(server);
    enet_host_destroy(server);
    return true;
}

void CServer::DrainPeers(ENetHost* server)
{
    DataHandler& store = DataHandler::getSingleton();
    const uint64_t deadline = monotonicMs() + kDrainMs;
    ENetEvent event;
    for (;;) {
        // Everything ENet has ready goes to the store first: letting a peer go drops its queues.
        while (enet_host_check_events(server, &event) > 0)
            HandleEvent(event);
        store.FlushReceived();

        size_t open = 0;
        size_t held = 0;
        for (ENetPeer* peer = server->peers; peer < server->peers + server->peerCount; ++peer) {
            switch (peer->state) {
            case ENET_PEER_STATE_DISCONNECTED:
            case ENET_PEER_STATE_ZOMBIE:
                break;
            case ENET_PEER_STATE_DISCONNECTING:
            case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
                ++open;
                break;
            default: {
                // No service call comes between this check and the disconnect, so nothing acknowledged
                // can arrive in between.
                size_t peerHeld = heldDatagrams(*peer);
                if (peerHeld == 0)
                    enet_peer_disconnect(peer, 0);
                held += peerHeld;
                ++open;
                break;
            }
            }
        }
        if (open == 0)
            return;
        if (monotonicMs() >= deadline) {
            if (held != 0)
                sLog.Error("Shutdown",
                           "%zu datagrams acknowledged to senders could not be written: they wait behind datagrams "
                           "their senders did not resend within %u seconds.",
                           held, static_cast<unsigned>(kDrainMs / 1000));
            return;
        }
        if (enet_host_service(server, &event, kDrainServiceMs) > 0)
            HandleEvent(event);
    }
}

void CServer::HandleEvent(ENetEvent& event)
{
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
    case ENET_EVENT_TYPE_DISCONNECT: {
        char ip[128] = {0};
        enet_address_get_host_ip(&event.peer->address, ip, sizeof(ip) - 1);
        if (event.type == ENET_EVENT_TYPE_CONNECT)
            sLog.Debug("Log", "A newer client connected from %s:%u.", ip, event.peer->address.port);
        else
            sLog.Debug("Log", "%s:%u disconected.", ip, event.peer->address.port);
        break;
    }
    case ENET_EVENT_TYPE_RECEIVE:
        DataHandler::getSingleton().PushData(reinterpret_cast<const char*>(event.packet->data),
                                             event.packet->dataLength);
        enet_packet_destroy(event.packet);
        break;
    default:
        break;
    }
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
        g_running.store(false);
        break;
    case SIGUSR2:
        g_flushConsole.store(true);
        break;
    default:
        break;
    }
    signal(sig, _OnSignal);
}
