#pragma once
// The log relay: an ENet client inside the log store's writer thread that forwards every datagram the
// store receives, unchanged, to an upstream log center, as one reliable packet on channel 0.
//
// No datagram is given up while the upstream center is away. A datagram handed to ENet stays ours until
// ENet has acknowledged it: its packet is made over our copy (ENET_PACKET_FLAG_NO_ALLOCATE), and the
// packet's free callback either frees the copy, when ENet marks the packet acknowledged
// (ENET_PACKET_FLAG_SENT), or takes it back, when the peer was reset first (a lost connection, a timeout,
// the end of the relay). Taken-back datagrams return to the front of the backlog in the order they were
// sent. While disconnected, datagrams wait in the backlog, oldest first, at most kMaxLostData of them;
// the newest beyond that bound are dropped and counted. The backlog is sent as soon as a connection is
// made and whenever a datagram is relayed while connected, always in arrival order.
//
// Timers follow UNIXTIME: a failed attempt at start retries after 2 seconds, a later failure or a lost
// connection after 10 seconds.
//
// Threads: the object is created and deleted on the main thread while the writer thread is not running;
// Init, Update and RelayLog run on the writer thread only, and so do the packet callbacks (ENet calls
// them inside the service calls made here); Close runs from the destructor. No lock is needed.

#include <stddef.h>
#include <stdint.h>

#include <enet/enet.h>

#include "Common/Memory/MemSTLAlloc.h"
#include "Common/Singleton.h"
#include "scribehall/RelayCounters.h"

class RelayLogMgr : public Singleton<RelayLogMgr> {
public:
    static const size_t kMaxLostData = 50000;

    RelayLogMgr();
    ~RelayLogMgr();

    // Reads "RelayServer" from MainConfig and connects. False only when relaying was asked for and the
    // client host could not be created (relaying is then off).
    bool Init();
    // Reconnects when due, services the client host and sends the backlog after a reconnection.
    void Update();
    // Relays `len` bytes of `log` (no NUL among them).
    void RelayLog(const char* log, size_t len);
    // Sends the waiting datagrams, oldest first, while the connection accepts them.
    void SendLostLog();
    // One connection attempt, waiting up to 2 seconds; the connected peer or null.
    ENetPeer* ConnectLogServer();
    // Sends what is waiting, disconnects gracefully (up to 5 seconds) and destroys the client host.
    // Datagrams that were not acknowledged by then are reported as lost.
    void Close();

    bool IsRelayServer() const { return m_isRelayServer; }
    size_t LostDataCount() const { return m_lostData.size(); }
    const RelayCounters& Counters() const { return m_counters; }

private:
    // A datagram ENet gave back unacknowledged, with its send order.
    struct Returned {
        uint64_t sequence;
        char* data;
    };

    static void OnPacketFree(ENetPacket* packet);

    // Services the client host once with `timeoutMs`; handles the event. False when nothing happened.
    bool ServiceOnce(uint32_t timeoutMs, uint32_t reconnectDelay);
    // Sends one waiting datagram; false (and the datagram kept) when ENet refused it.
    bool SendCopy(char* copy, size_t len);
    // Puts the datagrams ENet gave back at the front of the backlog, in send order, within the bound.
    void TakeBackReturned();
    // Appends a datagram to the backlog, or counts it as dropped when the backlog is full.
    void KeepLost(char* copy);
    void ReportDropped();
    void FreeAll();

    String m_relayIP;
    int32_t m_relayPort;
    bool m_isRelayServer;
    ENetHost* m_client;
    ENetPeer* m_netPeer;
    uint32_t m_reconnectTime;
    Orvo::list<char*>::type m_lostData;  // NUL-terminated copies, oldest first

    uint64_t m_nextSequence;                 // send order of the next packet
    size_t m_inFlight;                       // datagrams held by ENet, not yet acknowledged
    Orvo::vector<Returned>::type m_returned;  // given back by ENet, not yet in the backlog
    uint64_t m_dropped;                      // datagrams dropped since the last report
    RelayCounters m_counters;
};

#define sRelayLogMgr RelayLogMgr::getSingleton()
