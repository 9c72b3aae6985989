#pragma once
// The log center's server object: start-up, the ENet receive loop on the main thread, signal handling
// and the orderly shutdown.
//
// The process-wide objects it uses (the log store, the configuration, the thread pool, ENet) are made
// and deleted by the program's Runtime. Start-up loads the configuration, checks the log roots, starts
// the thread pool and the log store's writer, and then
// receives on the main thread until a stop signal. The receive loop never parses a packet: it copies
// each one into the log store's block of received datagrams, and hands the block over whenever ENet has
// nothing more ready (DataHandler::PushData, FlushReceived). Shutdown runs in the reverse order.
//
// A stop loses nothing that was acknowledged: ENet acknowledges a reliable datagram on arrival, also
// one that arrives behind a lost datagram, and holds it until the gap is filled; letting a peer go (or
// destroying the host) throws such datagrams away. So the loop goes on receiving after the stop signal
// and disconnects each peer at a moment when ENet holds nothing of it, then waits for the peers to be
// gone, at most 5 seconds after the signal. A sender that keeps streaming over a lossy link always has
// something held behind a gap; when the 5 seconds are over, what ENet still holds is taken from its
// incoming queues (ENet's peer, channel and command structures are public) and written out of order,
// reported with its count. (ENet's enet_peer_disconnect_later is no help here: it waits for our
// outgoing data, not for the incoming, and drops the peer's received queue in the same service call
// that acknowledged it.) The whole stop keeps within the budget of StopBudget.h (30 seconds) and ends
// with a line saying how long it took and what it wrote.
//
// Relaying centers. A center that relays to this one says so on the link channel (CenterLink.h); it is
// then told, once per writer pass that wrote something of it, how many of its datagrams are written and
// flushed, so that it keeps each line until this center holds it in a file. The loop numbers each
// datagram's block and asks the log store which blocks were written (BlocksWritten). A stop disconnects
// it with kLinkDisconnectWritesAll: everything acknowledged to it will be written.
//
// With a "Stats" block the metrics endpoint (StatsServer) serves for the whole run. With a "ClickHouse"
// block the log store starts its ClickHouse sink before the writer (an unusable block fails the start);
// the store stops it once the writer has drained.
//
// Signals: SIGINT, SIGTERM and SIGABRT stop the server; SIGUSR2 flushes the console streams; SIGPIPE,
// SIGHUP and SIGUSR1 are ignored. The handler only sets flags; the receive loop, which looks at them
// at least every 100 milliseconds, does the work.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <utility>

#include <enet/enet.h>

#include "Common/Memory/MemSTLAlloc.h"
#include "Common/Singleton.h"

// True while the server runs; cleared by a stop signal.
extern std::atomic<bool> g_running;

class CServer : public Singleton<CServer> {
public:
    // One whole run on the configuration file `configPath`. True when the server ran and was stopped by
    // a signal; false when it could not start (configuration, log roots or the port), each reported.
    bool Run(const char* configPath);
    // Receives until g_running is cleared. False when the server host cannot be created.
    bool MainLoop();

    void _HookSignals();
    void _UnhookSignals();
    static void _OnSignal(int sig);

    // The line that closes a stop: how long it took and what it wrote (after the log store is gone).
    void ReportStop() const;

private:
    // A relaying center connected to this one (its ENet peer's data points here).
    struct RelayPeer {
        typedef std::pair<uint64_t, uint64_t> Mark;  // (block number, datagrams received when it was queued)
        ENetPeer* peer;
        uint64_t received;   // datagrams of this connection on channel 0
        uint64_t marked;     // `received` of the last mark
        uint64_t confirmed;  // the count last sent in "written"
        std::deque<Mark, Orvo::SA<Mark, Orvo::CategorisedAllocPolicy>> marks;  // oldest first
    };
    typedef Orvo::list<RelayPeer>::type RelayPeers;

    void HandleEvent(ENetEvent& event);
    // A message on the link channel.
    void HandleLink(ENetPeer* peer, const char* data, size_t length);
    // After FlushReceived: notes, for each relaying center, which block holds its last datagram.
    void MarkRelayPeers();
    // Tells each relaying center what the writer has written of it, and our upstream when it changed.
    void ConfirmRelayPeers();
    void ForgetRelayPeer(ENetPeer* peer);
    // At a stop: receives on until every peer is disconnected, letting a peer go only once ENet holds
    // nothing it acknowledged to it, until kStopReceiveEndMs after the signal; then WriteHeldOutOfOrder.
    void DrainPeers(ENetHost* server);
    // Hands the datagrams ENet acknowledged and still holds behind a gap to the store, out of order, and
    // disconnects their peers; reports the count.
    void WriteHeldOutOfOrder(ENetHost* server);

    RelayPeers m_relayPeers;
    uint64_t m_announcedUpstream = 0;  // the upstream center id last told to relaying centers
    uint64_t m_linesAtStop = 0;     // lines written when the receive loop ended
    uint64_t m_linesAfterStop = 0;  // lines written from then until the writer ended
    size_t m_outOfOrder = 0;        // datagrams written out of order at the stop
};
