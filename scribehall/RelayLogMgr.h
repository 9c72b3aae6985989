#pragma once
// The log relay: an ENet client inside the log store's writer thread that forwards every datagram the
// store receives, unchanged, to an upstream log center, as one reliable packet on channel 0.
//
// What is handed to ENet is bounded: at most kMaxInFlightBytes of datagrams (with a fixed allowance per
// packet) wait in ENet for their acknowledgement. Everything else waits in the backlog, oldest first:
//
//  - without a spool ("RelayServer"/"SpoolDir" unset), in memory, at most kMaxLostData datagrams; the
//    newest beyond that bound are dropped, counted and reported (at most once a minute);
//  - with a spool, every datagram goes to the spool on disk first (Spool) and is sent from there;
//    it is released only once the upstream center acknowledged it and every datagram before it. Past
//    "RelayServer"/"SpoolMaxMB" new datagrams are dropped, counted and reported the same way.
//
// Acknowledgements. A packet's free callback tells whether ENet saw it acknowledged (ENET_PACKET_FLAG_SENT)
// or gave it up when the peer was reset (a lost connection, a timeout, the end of the relay). Packets in
// flight are kept in send order; a datagram counts as delivered once it and every one before it were
// acknowledged. When the connection is lost the rest goes again, in order: the spool is read again from
// its consumed position, memory copies return to the front of the backlog. A datagram that the upstream
// center's ENet acknowledged but held back behind a lost one is therefore sent again too: delivery is
// at least once across a lost connection, exactly once otherwise.
//
// Confirmation. A center may be killed after its ENet acknowledged a datagram and before it wrote it, so
// an acknowledgement alone does not make a line safe. On connecting the relay says hello on the link
// channel (CenterLink.h) and waits up to a second for the answer before it sends anything: an upstream
// scribehall answers and then tells, once per writer pass, how many datagrams of this connection it has
// written and flushed; a datagram is then delivered once it was acknowledged and confirmed written.
// Against an upstream that does not answer (an older center, another program) a datagram is delivered
// on the acknowledgement, as before. Which of the two a connection uses is said when it is made. When a
// connection breaks, what was acknowledged but not confirmed goes again (counted and reported), unless
// the upstream center disconnected at its stop saying it writes everything it acknowledged. The answer
// also names the center the upstream relays to: when that is this center, relaying would send every
// line round in a loop, and the relay refuses (an error line; relaying stops for this run).
//
// Connecting does not stop the writer: an attempt is started and its answer taken from the service
// calls; an attempt without an answer after 2 seconds has failed. A failed attempt at start retries after
// 2 seconds, a later failure or a lost connection after 10 seconds (timers follow UNIXTIME).
//
// Stop: Close lets ENet deliver what it holds (up to 5 seconds) and disconnects. Without a spool what is
// left is reported lost; with a spool it stays there for the next start.
//
// Threads: the object is created and deleted on the main thread while the writer thread is not running;
// Init, Update and RelayLog run on the writer thread only, and so do the packet callbacks (ENet calls
// them inside the service calls made here); Close runs from the destructor. No lock is needed; the
// counters are atomics that any thread may read.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>

#include <enet/enet.h>

#include "Common/Memory/MemSTLAlloc.h"
#include "Common/Singleton.h"
#include "scribehall/RelayCounters.h"
#include "scribehall/Spool.h"

class RelayLogMgr : public Singleton<RelayLogMgr> {
public:
    static const size_t kMaxLostData = 50000;           // datagrams waiting in memory without a spool
    static const size_t kMaxInFlightBytes = 1 << 20;    // handed to ENet, not yet acknowledged
    static const size_t kPacketAllowance = 128;         // what ENet keeps per packet beside its bytes

    RelayLogMgr();
    ~RelayLogMgr();

    // Reads "RelayServer" from MainConfig, opens the spool and starts connecting. False only when
    // relaying was asked for and the client host could not be created (relaying is then off).
    bool Init();
    // Reconnects when due, services the client host and sends from the backlog, for about 100 ms.
    void Update();
    // Relays `len` bytes of `log` (no NUL among them).
    void RelayLog(const char* log, size_t len);
    // Hands waiting datagrams to ENet, oldest first, while the bound on what is in flight allows.
    void SendLostLog();
    // Starts one connection attempt; its peer, or null when ENet refused to start it.
    ENetPeer* ConnectLogServer();
    // Disconnects after ENet has delivered what it holds (up to 5 seconds), destroys the client host and
    // closes the spool. Without a spool, datagrams not acknowledged by then are reported lost.
    void Close();

    bool IsRelayServer() const { return m_isRelayServer; }
    // Any thread: the center id of the upstream center (CenterLink.h) while connected to one that
    // confirms; 0 otherwise.
    uint64_t UpstreamCenterId() const { return m_upstreamCenterId.load(std::memory_order_relaxed); }
    size_t LostDataCount() const { return m_lostData.size(); }
    const RelayCounters& Counters() const { return m_counters; }

private:
    // One packet handed to ENet, in send order.
    struct InFlight {
        char* data;                // our copy (memory backlog), or null (the spool has it)
        uint32_t length;
        bool acknowledged;
        bool returned;             // given back unacknowledged
        Spool::Position end;  // the end of its spool record
    };
    typedef std::deque<InFlight, Orvo::SA<InFlight, Orvo::CategorisedAllocPolicy>> InFlightList;

    enum LinkMode {
        kLinkWaitingForWelcome,  // connected, hello sent, nothing else yet
        kLinkConfirmed,          // the upstream center tells what it wrote
        kLinkAcknowledged,       // it does not: acknowledgements count
    };

    static void OnPacketFree(ENetPacket* packet);
    // Connected and past the welcome: datagrams may go.
    bool CanSend() const { return m_netPeer != nullptr && m_linkMode != kLinkWaitingForWelcome; }
    void Connected();
    void HandleLink(const char* data, size_t length);
    // Says which way a connection counts delivery.
    void SetLinkMode(LinkMode mode);
    // The upstream center relays to this one: stop relaying.
    void RefuseLoop();
    // Services the client host once with `timeoutMs`; handles the event. False when nothing happened.
    bool ServiceOnce(uint32_t timeoutMs, uint32_t reconnectDelay);
    // The attempt in progress got no answer in time, or was refused.
    void ConnectFailed();
    bool HasBacklog() const;
    // Hands one packet to ENet; false (packet destroyed) when ENet refused it.
    bool Hand(ENetPacket* packet, char* copy, size_t len);
    // Frees what was delivered: the packets at the front of the send order that were acknowledged (and,
    // when the upstream center confirms, confirmed written; or every acknowledged one when `anyAcknowledged`).
    void ReleaseDelivered(bool anyAcknowledged = false);
    // After ENet gave packets back: everything not delivered goes to the front of the backlog again.
    void TakeBackReturned();
    // Appends a datagram to the memory backlog, or counts it as dropped when the backlog is full.
    void KeepLost(char* copy);
    void ReportDropped(bool now);
    void Publish();
    void FreeAll();

    String m_relayIP;
    int32_t m_relayPort;
    bool m_isRelayServer;
    ENetHost* m_client;
    ENetPeer* m_netPeer;
    uint32_t m_reconnectTime;
    typedef std::deque<char*, Orvo::SA<char*, Orvo::CategorisedAllocPolicy>> LostData;
    LostData m_lostData;  // NUL-terminated copies, oldest first (no spool)

    ENetPeer* m_connecting;      // the attempt in progress, or null
    uint64_t m_connectDeadline;  // monotonic milliseconds
    bool m_firstAttempt;

    Spool m_spool;
    String m_spoolFolder;
    uint32_t m_spoolMaxMB;

    InFlightList m_inFlight;
    uint64_t m_firstSequence;    // send sequence of m_inFlight.front()
    uint64_t m_nextSequence;
    size_t m_inFlightBytes;
    size_t m_pending;            // in flight, neither acknowledged nor given back
    size_t m_returnedCount;      // given back since the last TakeBackReturned
    bool m_connectionLost;       // since the last TakeBackReturned
    bool m_upstreamWritesAll;    // the upstream center disconnected at its stop (kLinkDisconnectWritesAll)

    LinkMode m_linkMode;
    uint64_t m_welcomeDeadline;  // monotonic milliseconds
    uint64_t m_connectionBase;   // send sequence of the connection's first datagram
    uint64_t m_confirmedEnd;     // send sequences below this were confirmed written
    std::atomic<uint64_t> m_upstreamCenterId;

    uint64_t m_sent;
    uint64_t m_acknowledged;
    uint64_t m_sentAgain;        // acknowledged but not confirmed when a connection broke
    uint64_t m_droppedTotal;
    uint64_t m_dropped;          // dropped by a bound since the last report
    uint32_t m_lastDropReport;   // UNIXTIME
    RelayCounters m_counters;
};

#define sRelayLogMgr RelayLogMgr::getSingleton()
