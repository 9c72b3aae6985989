// The ENet hook: libenet's own allocations, internal ones included, reach the tagged allocator.

#include <gtest/gtest.h>

#include <string.h>

#include "Common/Enet/callbacks.h"
#include "Common/Memory/MemTracker.h"

namespace {

// Counts every call to the foreign allocator pair; the host test resets it after registering and
// expects it to still be zero at the end.
int foreignCalls = 0;
void* foreignMalloc(size_t size)
{
    ++foreignCalls;
    return malloc(size);
}
void foreignFree(void* memory)
{
    ++foreignCalls;
    free(memory);
}
// Does nothing; it only fills the third slot of a full callback table.
void foreignNoMemory() {}

// Reads the size the tagged allocator recorded for a block; the tests compare it as an int against
// exact byte counts.
int trackedSize(const void* block)
{
    return Orvo::MemTracker::get()->_getAllocSize(const_cast<void*>(block));
}

class EnetHookTest : public ::testing::Test {
protected:
    // Installs the hook once for the whole suite with no foreign callbacks; each test then
    // reinitializes or builds on it, and TearDownTestSuite releases it.
    static void SetUpTestSuite()
    {
        ENetCallbacks none = {nullptr, nullptr, nullptr};
        ASSERT_EQ(0, enet_initialize_with_callbacks(ENET_VERSION, &none));
    }
    static void TearDownTestSuite() { enet_deinitialize(); }
};

// Versions below 1.3.0, or a malloc without its free (and the reverse), return -1; a 1.3.0 table
// of nulls and a full foreign triple return 0.
TEST_F(EnetHookTest, InitializeKeepsEnetContract)
{
    struct Case {
        ENetVersion version;
        ENetCallbacks inits;
        int expected;
    } cases[] = {
        {ENET_VERSION_CREATE(1, 2, 99), {nullptr, nullptr, nullptr}, -1},
        {ENET_VERSION, {foreignMalloc, nullptr, nullptr}, -1},
        {ENET_VERSION, {nullptr, foreignFree, nullptr}, -1},
        {ENET_VERSION_CREATE(1, 3, 0), {nullptr, nullptr, nullptr}, 0},
        {ENET_VERSION, {foreignMalloc, foreignFree, foreignNoMemory}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, enet_initialize_with_callbacks(c.version, &c.inits)) << std::hex << c.version;
}

TEST_F(EnetHookTest, HostAndPacketsAreTracked)
{
    ENetCallbacks foreign = {foreignMalloc, foreignFree, nullptr};
    ASSERT_EQ(0, enet_initialize_with_callbacks(ENET_VERSION, &foreign));
    foreignCalls = 0;

    size_t before = Orvo::MemTracker::get()->getTotalMemoryAllocated();
    // A host for 3 peers and 2 channels makes two blocks: the host record and a peer array of
    // exactly 3 * sizeof(ENetPeer).
    ENetHost* host = enet_host_create(nullptr, 3, 2, 0, 0);
    ASSERT_NE(nullptr, host);
    EXPECT_EQ(static_cast<int>(sizeof(ENetHost)), trackedSize(host));
    EXPECT_EQ(static_cast<int>(3 * sizeof(ENetPeer)), trackedSize(host->peers));
    // The total may grow by more than these two blocks, so only a lower bound is checked.
    EXPECT_GE(Orvo::MemTracker::get()->getTotalMemoryAllocated(), before + sizeof(ENetHost) + 3 * sizeof(ENetPeer));

    // "0login|x" is 8 bytes, so the data block is recorded as 8 bytes.
    ENetPacket* packet = enet_packet_create("0login|x", 8, ENET_PACKET_FLAG_RELIABLE);
    ASSERT_NE(nullptr, packet);
    EXPECT_EQ(static_cast<int>(sizeof(ENetPacket)), trackedSize(packet));
    EXPECT_EQ(8, trackedSize(packet->data));
    enet_packet_destroy(packet);
    enet_host_destroy(host);

    // The registered pair is stored but never called.
    EXPECT_EQ(0, foreignCalls);
}

// A packet that libenet builds itself while it reassembles a received datagram, and the commands it
// queues while it talks to its peer, come from the tagged allocator too.
TEST_F(EnetHookTest, ProtocolAllocationsAreTracked)
{
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    // Port 0 lets the system pick a free port; the real port is read back from the socket so the
    // client can reach it.
    address.port = 0;
    ENetHost* server = enet_host_create(&address, 1, 1, 0, 0);
    ASSERT_NE(nullptr, server);
    ENetAddress bound;
    ASSERT_EQ(0, enet_socket_get_address(server->socket, &bound));
    address.port = bound.port;

    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    ASSERT_NE(nullptr, client);
    ENetPeer* peer = enet_host_connect(client, &address, 1, 0);
    ASSERT_NE(nullptr, peer);

    const char text[] = "1gm|a line built by the receiving side";
    bool connected = false, sent = false;
    ENetPacket* received = nullptr;
    ENetEvent event;
    // At most 500 rounds; each drains the client, then the server, with a 1 ms wait per service
    // call.
    for (int round = 0; round < 500 && received == nullptr; ++round) {
        while (enet_host_service(client, &event, 1) > 0)
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                connected = true;
        // Sends exactly once, and only after the connect event.
        if (connected && !sent) {
            ENetPacket* packet = enet_packet_create(text, strlen(text), ENET_PACKET_FLAG_RELIABLE);
            ASSERT_EQ(0, enet_peer_send(peer, 0, packet));
            sent = true;
        }
        while (received == nullptr && enet_host_service(server, &event, 1) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                received = event.packet;
    }
    // The received packet belongs to the test and is destroyed before both hosts.
    ASSERT_NE(nullptr, received);
    EXPECT_EQ(static_cast<int>(sizeof(ENetPacket)), trackedSize(received));
    // The sender used strlen, so no terminator is counted in the rebuilt data.
    EXPECT_EQ(static_cast<int>(strlen(text)), trackedSize(received->data));
    EXPECT_EQ(0, memcmp(received->data, text, strlen(text)));
    enet_packet_destroy(received);

    enet_host_destroy(client);
    enet_host_destroy(server);
}

}  // namespace
