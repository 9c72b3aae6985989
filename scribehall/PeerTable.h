#pragma once
// The server host's peer table under pressure.
//
// A connection attempt that never completes its handshake (a half-open peer: the sender went away, or
// never meant to answer) holds a peer until ENet times it out, 5 to 30 seconds with ENet's defaults, so
// a flood of them keeps real senders out of a full table. Half-open peers get timeouts of 1 to 3 seconds
// instead; a peer that connects gets ENet's defaults back, so that a sender on a lossy link is not cut
// off early. ENet resets a peer's timeouts whenever the peer is reused, so the receive loop looks for new
// half-open peers about every 100 milliseconds (ShortenHalfOpenTimeouts).
//
// A connection attempt that finds every peer in use is dropped by ENet without a word: the intercept
// installed by WatchPeerTable sees the raw datagram first, counts such attempts in the log store's
// counters (scribehall_connections_refused_total) and reports them at most once a minute.
//
// Threads: the receive loop (main thread) only; the intercept runs inside its service calls.

#include <enet/enet.h>

// Installs the count of refused connection attempts on `host`.
void WatchPeerTable(ENetHost* host);
// Gives half-open peers short timeouts; cheap enough for every pass of the receive loop, which it
// limits itself to about one look every 100 milliseconds.
void ShortenHalfOpenTimeouts(ENetHost* host);
// A peer completed its handshake: ENet's own timeouts again.
void PeerConnected(ENetPeer* peer);
