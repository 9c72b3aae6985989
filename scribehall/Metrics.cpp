/*
 * Builds the Prometheus text exposition from the store, relay and ClickHouse counters. Each
 * counter is read once with a relaxed load. Every metric is written as a family header (HELP and
 * TYPE) followed by one sample per label set, in a fixed order: store metrics, then relay metrics,
 * then ClickHouse metrics when a sink exists. family, sample and single only append to the
 * caller's string, and metricLabelValue escapes the one free-text label.
 */
#include "scribehall/Metrics.h"

#include <inttypes.h>
#include <stdio.h>

namespace {

uint64_t load(const std::atomic<uint64_t>& counter)
{
    // Relaxed loads suffice because each value is reported on its own, with no ordering between
    // counters beyond the handled-before-queued read below.
    return counter.load(std::memory_order_relaxed);
}

void family(String& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// One sample; `label` is "" or a whole label set such as {type="0"}.
void sample(String& out, const char* name, const char* label, uint64_t value)
{
    char line[256];
    // label is pasted in as given, so it must be empty or an already complete brace-enclosed label
    // set.
    snprintf(line, sizeof(line), "%s%s %" PRIu64 "\n", name, label, value);
    out += line;
}

void single(String& out, const char* name, const char* type, const char* help, uint64_t value)
{
    family(out, name, type, help);
    sample(out, name, "", value);
}

}  // namespace

String metricLabelValue(const String& text)
{
    String out;
    out.reserve(text.size());
    for (char c : text) {
        // Backslash, quote and line feed get the text format's escapes; any other control byte or
        // non-ASCII byte is replaced whole, so a multibyte UTF-8 character becomes several "?".
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            out += '?';
        else
            out += c;
    }
    return out;
}

String renderMetrics(const StoreCounters& store, const RelayCounters* relay, const ClickHouseCounters* clickHouse,
                     const String& clickHouseError)
{
    String out;
    out.reserve(4096);
    char label[64];

    single(out, "scribehall_datagrams_received_total", "counter", "Datagrams received from senders.",
           load(store.datagramsReceived));

    family(out, "scribehall_lines_written_total", "counter", "Lines written to log files, by log type.");
    // Reads linesWritten[0] to [2], one sample per log type, labelled {type="0"} to {type="2"}.
    for (int type = 0; type < 3; ++type) {
        snprintf(label, sizeof(label), "{type=\"%d\"}", type);
        sample(out, "scribehall_lines_written_total", label, load(store.linesWritten[type]));
    }

    family(out, "scribehall_lines_lost_total", "counter",
           "Lines accepted for a log file that did not reach it, by reason.");
    // Index i of this array names lost reason i of StoreCounters; the declared size ties the count
    // of names to kLostReasonCount.
    static const char* const kLostReasons[StoreCounters::kLostReasonCount] = {"no_space", "write_failed",
                                                                             "open_failed"};
    for (int reason = 0; reason < StoreCounters::kLostReasonCount; ++reason) {
        snprintf(label, sizeof(label), "{reason=\"%s\"}", kLostReasons[reason]);
        sample(out, "scribehall_lines_lost_total", label, load(store.linesLost[reason]));
    }

    family(out, "scribehall_datagrams_dropped_total", "counter", "Datagrams dropped, by reason.");
    // Starts after kDropNone, which is not a drop, and runs through kDropNoRoot, so every real
    // reason gets a sample even when its count is 0.
    for (int reason = kDropNone + 1; reason < kDropReasonCount; ++reason) {
        snprintf(label, sizeof(label), "{reason=\"%s\"}", dropReasonName(static_cast<DropReason>(reason)));
        sample(out, "scribehall_datagrams_dropped_total", label, load(store.dropped[reason]));
    }

    single(out, "scribehall_bytes_written_total", "counter", "Bytes of lines handed to log files.",
           load(store.bytesWritten));
    single(out, "scribehall_file_write_errors_total", "counter", "Failed opens, writes, flushes and closes of log files.",
           load(store.fileWriteErrors));
    single(out, "scribehall_open_files", "gauge", "Log files open.", load(store.openFiles));
    single(out, "scribehall_connections_refused_total", "counter",
           "Connection attempts refused because every peer was in use.", load(store.connectionsRefused));
    // Handled is read first: the depth never comes out negative.
    uint64_t handled = load(store.datagramsHandled);
    uint64_t queued = load(store.datagramsQueued);
    // Example: 10 queued and 7 handled give a depth of 3; the guard turns any reading with handled
    // ahead of queued into 0.
    single(out, "scribehall_queue_depth", "gauge", "Datagrams received and waiting for the writer.",
           queued > handled ? queued - handled : 0);

    // A static, never-counted RelayCounters takes the relay's place when there is none, so the
    // relay series always appear, at 0.
    static const RelayCounters kNoRelay;
    const RelayCounters& r = relay != nullptr ? *relay : kNoRelay;
    single(out, "scribehall_relay_datagrams_sent_total", "counter", "Datagrams handed to the upstream connection.",
           load(r.sent));
    single(out, "scribehall_relay_datagrams_acknowledged_total", "counter",
           "Relayed datagrams delivered: acknowledged, and confirmed written when the upstream center confirms.", load(r.acknowledged));
    single(out, "scribehall_relay_datagrams_sent_again_total", "counter",
           "Relayed datagrams acknowledged but not confirmed written when the connection broke, sent again.",
           load(r.sentAgain));
    single(out, "scribehall_relay_datagrams_dropped_total", "counter", "Datagrams the relay gave up.",
           load(r.dropped));
    family(out, "scribehall_relay_backlog_datagrams", "gauge", "Datagrams waiting for the upstream center.");
    sample(out, "scribehall_relay_backlog_datagrams", "{where=\"memory\"}", load(r.backlogMemory));
    sample(out, "scribehall_relay_backlog_datagrams", "{where=\"spool\"}", load(r.backlogSpool));
    single(out, "scribehall_relay_spool_bytes", "gauge", "Bytes the relay spool holds on disk.", load(r.spoolBytes));
    // Without a sink the ClickHouse series are left out entirely rather than shown as 0.
    if (clickHouse == nullptr)
        return out;

    const ClickHouseCounters& c = *clickHouse;
    single(out, "scribehall_clickhouse_rows_inserted_total", "counter", "Rows ClickHouse accepted.",
           load(c.rowsInserted));
    single(out, "scribehall_clickhouse_batches_failed_total", "counter",
           "Inserts into ClickHouse that failed (their rows are sent again).", load(c.batchesFailed));
    single(out, "scribehall_clickhouse_rows_waiting", "gauge", "Rows in the ClickHouse spool not yet accepted.",
           load(c.rowsWaiting));
    single(out, "scribehall_clickhouse_rows_dropped_total", "counter", "Rows the full or failing spool could not take.",
           load(c.rowsDropped));
    family(out, "scribehall_clickhouse_last_error", "gauge",
           "1 while the last attempt to reach ClickHouse failed, with its text as the label error.");
    // This sample is written by hand instead of through sample, because its label is arbitrary
    // text of any length and must be escaped.
    out += "scribehall_clickhouse_last_error{error=\"";
    out += metricLabelValue(clickHouseError);
    // An empty error means the last attempt succeeded, giving {error=""} 0; any text gives 1.
    out += clickHouseError.empty() ? "\"} 0\n" : "\"} 1\n";
    return out;
}
