// The baseline of the log center's benchmark: a bare ENet receiver with the same host settings as
// scribehall (its receive buffer included) that only copies each packet. It is the ceiling for one
// receive thread.
//
//   bench_bare_receiver PORT COUNT
//
// Prints "ready" once bound, and "done <monotonic ns>" when COUNT packets have been received; then goes
// on serving until its peers have left (or two quiet seconds) so that senders can disconnect cleanly.
// Short of COUNT packets it ends once its peers have left, or after two quiet seconds. Last it prints
// "received <packets>" and "peak <kB>", its peak resident memory.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <enet/enet.h>

namespace {

long long monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

char copy[65536 + 1];
volatile unsigned char sink;  // keeps the copies from being optimised away

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bench_bare_receiver PORT COUNT\n");
        return 2;
    }
    unsigned long long expected = strtoull(argv[2], nullptr, 10);
    enet_initialize();
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(atoi(argv[1]));
    ENetHost* host = enet_host_create(&address, 4094, 2, 0, 0);
    if (host == nullptr) {
        fprintf(stderr, "bench_bare_receiver: cannot bind port %s\n", argv[1]);
        return 1;
    }
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, 4 << 20);  // scribehall's kReceiveBufferBytes
    printf("ready\n");
    fflush(stdout);

    unsigned long long received = 0;
    int peers = 0;
    long long quietSince = 0;
    ENetEvent event;
    for (;;) {
        int result = enet_host_service(host, &event, 100);
        if (result <= 0) {
            bool quiet = quietSince != 0 && monotonicNs() - quietSince > 2000000000LL;
            if ((received >= expected || quietSince != 0) && (peers == 0 || quiet))
                break;
            continue;
        }
        quietSince = monotonicNs();
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            ++peers;
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            --peers;
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            size_t length = event.packet->dataLength < sizeof(copy) - 1 ? event.packet->dataLength : sizeof(copy) - 1;
            memcpy(copy, event.packet->data, length);
            copy[length] = '\0';
            sink = sink + static_cast<unsigned char>(copy[length / 2]);
            enet_packet_destroy(event.packet);
            if (++received == expected) {
                printf("done %lld\n", monotonicNs());
                fflush(stdout);
            }
            break;
        }
        default:
            break;
        }
    }
    enet_host_destroy(host);
    enet_deinitialize();
    printf("received %llu\n", received);
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && fgets(line, sizeof(line), status) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0)
            printf("peak %ld\n", strtol(line + 6, nullptr, 10));
    if (status != nullptr)
        fclose(status);
    return 0;
}
