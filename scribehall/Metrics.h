#pragma once
// The log center's metrics in the Prometheus text format (version 0.0.4): what the log store and the
// relay count, read once each, rendered as counters and gauges named scribehall_*.
//
// Pure apart from the relaxed loads of the counters: any thread may call it while the writer thread
// and the receive loop count on. It takes no lock: the caller reads the sink's last error.

#include "Common/Memory/MemSTLAlloc.h"
#include "scribehall/ClickHouseCounters.h"
#include "scribehall/RelayCounters.h"
#include "scribehall/StoreCounters.h"

// The exposition text; `relay` may be null (no relay): its metrics are then 0. With a ClickHouse sink
// (`clickHouse` not null) its counters follow, and scribehall_clickhouse_last_error: 1 with
// `clickHouseError` as the label "error" while the last attempt failed (the text is not empty), 0 with
// an empty label once one succeeded.
String renderMetrics(const StoreCounters& store, const RelayCounters* relay,
                     const ClickHouseCounters* clickHouse = nullptr, const String& clickHouseError = String());

// `text` as a label value of the text format: backslash, double quote and line feed escaped; bytes
// outside printable ASCII become "?", so the value is always valid UTF-8.
String metricLabelValue(const String& text);
