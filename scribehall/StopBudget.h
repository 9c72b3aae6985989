#pragma once
// Monotonic time, and the time budget of a stop.
//
// From the stop signal the server takes at most kStopBudgetMs to end. Each phase that waits does so
// within its share, counted from the signal:
//   receiving from the senders' connections    until kStopReceiveEndMs (CServer::DrainPeers)
//   writing what was received                  until kStopWriteEndMs (the log store's writer)
//   delivering to the upstream center          at most 5 seconds more (RelayLogMgr::Close)
//   sending to ClickHouse                      at most 5 seconds more (ClickHouseSink::Stop)
//
// Threads: stopBegin runs on the main thread when the receive loop ends; the rest may be called from any
// thread.

#include <stdint.h>

const uint64_t kStopReceiveEndMs = 5000;
const uint64_t kStopWriteEndMs = 20000;
const uint64_t kStopBudgetMs = 30000;

// Milliseconds of CLOCK_MONOTONIC.
uint64_t monotonicMs();

// Marks the moment the stop began (only the first call counts).
void stopBegin();
bool stopBegun();
// Milliseconds since the stop began; 0 before.
uint64_t stopElapsedMs();
// Milliseconds left until `phaseEndMs` after the stop began; 0 once that has passed (or before a stop).
uint64_t stopLeftMs(uint64_t phaseEndMs);
