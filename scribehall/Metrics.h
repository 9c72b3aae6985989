#pragma once
// The log center's metrics in the Prometheus text format (version 0.0.4): what the log store and the
// relay count, read once each, rendered as counters and gauges named scribehall_*.
//
// Pure apart from the relaxed loads of the counters: any thread may call it while the writer thread
// and the receive loop count on.

#include "Common/Memory/MemSTLAlloc.h"
#include "scribehall/RelayCounters.h"
#include "scribehall/StoreCounters.h"

// The exposition text; `relay` may be null (no relay): its metrics are then 0.
String renderMetrics(const StoreCounters& store, const RelayCounters* relay);
