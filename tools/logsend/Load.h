#pragma once
// The load generator of logsend: N generated lines over C connections, each connection on a thread of
// its own, each keeping at most a window of unacknowledged datagrams.

#include <stddef.h>
#include <stdint.h>

#include <string>

struct LoadOptions {
    std::string host;
    uint16_t port;
    char type;          // the log type digit
    std::string name;   // the log name, or the stem of the names when names > 1
    uint64_t lines;     // N
    size_t size;        // bytes of each datagram: type, name, "|" and text
    unsigned connections;
    unsigned names;     // lines go round-robin to names name0 .. name<names-1>
    uint32_t waitMs;    // how long to wait for a connection or an acknowledgement
};

// The datagram of generated line `sequence`: its text is the sequence number, a space and filler up
// to `size` bytes (never shorter than the prefix, the number and the space).
std::string loadDatagram(const LoadOptions& options, uint64_t sequence);

// Sends the load and waits until every line is acknowledged; prints the rate on standard output.
// False (reported on standard error) when a connection fails or acknowledgements stop coming.
bool runLoad(const LoadOptions& options);
