// Frame reassembly of a connection's read path. The first byte picks the frame kind; then come chunks
// (a 16-bit length, then the bytes), each written into the peer end of a socket pair and read by the
// connection's ReadCallback as the socket worker would; then the peer closes. Whatever the cut, the
// connection must hand on exactly the frames of the stream, in order and whole, up to the first frame
// out of bounds, after which it closes.
#include <sys/socket.h>
#include <unistd.h>

#include "Common/Network/Socket.h"
#include "Common/Network/SocketMgrLinux.h"
#include "Common/Network/SocketMsg.h"
#include "fuzz/FuzzSupport.h"

namespace {

class Connection : public SocketBase {
public:
    Connection(int fd, FrameKind kind, std::string* frames) : SocketBase(fd, kind), m_frames(frames) {}
    void OnFrame(const char* frame, uint32_t size) override { m_frames->append(frame, size); }

private:
    std::string* m_frames;
};

// What the stream should give: the bytes of every whole frame in bounds, up to the first one out of
// bounds (or the end).
std::string expectedFrames(const std::string& stream, FrameKind kind)
{
    if (kind == kFrameRaw)
        return stream;
    const size_t sizeField = kind == kFrameServer ? 4 : 2;
    const uint32_t limit = kind == kFrameServer ? SocketMsg::kMaxServerFrameSize : SocketMsg::kMaxClientFrameSize;
    size_t at = 0;
    while (stream.size() - at >= sizeField) {
        uint32_t size = 0;
        for (size_t i = 0; i < sizeField; ++i)
            size = size << 8 | static_cast<unsigned char>(stream[at + i]);
        if (size < 2 || size > limit || stream.size() - at - sizeField < size)
            break;
        at += sizeField + size;
    }
    return stream.substr(0, at);
}

void startNetwork()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    fuzz::startRuntime();
    // No worker runs: this thread plays the worker. Closed connections are freed at once.
    ONEW SocketMgr();
    ONEW SocketGarbageCollector(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    startNetwork();
    fuzz::Input input(data, size);
    const FrameKind kind = static_cast<FrameKind>(input.byte() % 3);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0)
        fuzz::fail(__FILE__, __LINE__, "socketpair");
    std::string frames;
    Connection* connection = ONEW Connection(pair[0], kind, &frames);
    connection->Accept(nullptr);
    std::string stream;
    while (!input.empty() && connection->IsConnected()) {
        const std::string chunk = input.bytes(input.u16());
        const ssize_t written = chunk.empty() ? 0 : write(pair[1], chunk.data(), chunk.size());
        if (written > 0)
            stream.append(chunk, 0, static_cast<size_t>(written));
        connection->ReadCallback(0);
    }
    close(pair[1]);
    connection->ReadCallback(0);  // end of stream
    FUZZ_CHECK(!connection->IsConnected());
    const std::string expected = expectedFrames(stream, kind);
    FUZZ_CHECK(frames == expected);
    sSocketGarbageCollector.Update();
    FUZZ_CHECK(sSocketGarbageCollector.Pending() == 0);
    return 0;
}
