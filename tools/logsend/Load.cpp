/*
 * Splits the generated lines into contiguous sequence ranges, one per connection, each sent by its
 * own thread with its own Sender. The threads connect first and wait on a shared start flag, so
 * the measured time leaves out connection setup. Each thread keeps its unacknowledged datagrams
 * below a window and records failure in its own Connection slot, which runLoad reports after
 * joining.
 */
#include "tools/logsend/Load.h"

#include <stdio.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tools/logsend/Sender.h"

namespace {

const uint64_t kWindow = 8192;  // unacknowledged datagrams per connection

struct Connection {
    uint64_t first;  // sequence numbers [first, end)
    uint64_t end;
    bool ok;
    std::string error;
};

std::string logName(const LoadOptions& options, uint64_t sequence)
{
    if (options.names <= 1)
        return options.name;
    // Example: name "bulk" with names 3 sends sequence 7 to log "bulk1".
    return options.name + std::to_string(sequence % options.names);
}

void sendShare(const LoadOptions& options, Connection& connection, std::atomic<unsigned>& connected,
               const std::atomic<bool>& start)
{
    Sender sender;
    connection.ok = sender.Connect(options.host.c_str(), options.port, options.waitMs, &connection.error);
    // Counted even when Connect fails, so runLoad never waits forever for a thread that could not
    // connect.
    ++connected;
    while (!start.load())
        std::this_thread::yield();
    if (!connection.ok)
        return;

    uint64_t next = connection.first;
    while (next < connection.end) {
        while (next < connection.end && sender.unacknowledged() < kWindow) {
            std::string datagram = loadDatagram(options, next);
            if (!sender.Send(datagram.data(), datagram.size())) {
                connection.ok = false;
                connection.error = "the connection refused a datagram";
                return;
            }
            ++next;
        }
        // With the window full, block up to 1 ms for acknowledgements; otherwise only pump the
        // connection without waiting.
        if (!sender.Service(sender.unacknowledged() < kWindow ? 0 : 1)) {
            connection.ok = false;
            connection.error = "the connection was lost";
            return;
        }
    }
    // The share ends only once every datagram is acknowledged, or fails when none arrives for
    // waitMs.
    if (!sender.WaitAcknowledged(options.waitMs)) {
        connection.ok = false;
        connection.error = std::to_string(sender.unacknowledged()) + " datagrams were not acknowledged";
        return;
    }
    sender.Disconnect(options.waitMs);
}

}  // namespace

std::string loadDatagram(const LoadOptions& options, uint64_t sequence)
{
    std::string datagram(1, options.type);
    datagram += logName(options, sequence);
    datagram += '|';
    datagram += std::to_string(sequence);
    datagram += ' ';
    if (datagram.size() < options.size)
        datagram.append(options.size - datagram.size(), 'x');
    return datagram;
}

bool runLoad(const LoadOptions& options)
{
    std::vector<Connection> connections(options.connections);
    uint64_t share = options.lines / options.connections;
    uint64_t extra = options.lines % options.connections;
    uint64_t first = 0;
    for (unsigned i = 0; i < options.connections; ++i) {
        // Example: 10 lines over 3 connections give share 3 and extra 1, so the ranges are [0,4),
        // [4,7) and [7,10).
        uint64_t count = share + (i < extra ? 1 : 0);
        connections[i] = Connection{first, first + count, false, std::string()};
        first += count;
    }

    std::atomic<unsigned> connected(0);
    std::atomic<bool> start(false);
    std::vector<std::thread> threads;
    for (Connection& connection : connections)
        threads.emplace_back(sendShare, std::cref(options), std::ref(connection), std::ref(connected), std::cref(start));
    while (connected.load() < options.connections)
        std::this_thread::yield();
    uint64_t begin = nowMs();
    start.store(true);
    for (std::thread& thread : threads)
        thread.join();
    uint64_t elapsed = nowMs() - begin;

    bool ok = true;
    for (const Connection& connection : connections) {
        if (!connection.ok) {
            fprintf(stderr, "logsend: %s\n", connection.error.c_str());
            ok = false;
        }
    }
    if (!ok)
        return false;
    // A run under 1 ms counts as 1 ms so the rate never divides by zero.
    double seconds = elapsed > 0 ? elapsed / 1000.0 : 0.001;
    printf("%llu lines of %zu bytes over %u connections in %.3f s: %.0f lines/s\n",
           static_cast<unsigned long long>(options.lines), loadDatagram(options, 0).size(), options.connections,
           seconds, options.lines / seconds);
    return true;
}
