/*
 * Keeps one non-blocking TCP connection with a queue in each direction. Send and SendRaw append to
 * m_out and try to flush. Receive appends what the socket holds to m_in, and NextFrame cuts whole
 * frames off its front, with m_inStart marking the consumed part. After Encrypt, both framing and
 * opening use the stored key.
 */
#include "examples/arena/bots/Client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/Network/SocketMsg.h"
#include "examples/arena/Protocol.h"

bool Client::Open(const char* host, uint16_t port)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return false;
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton accepts only a numeric IPv4 address; on a non-blocking socket connect normally
    // reports EINPROGRESS, which counts as success while the handshake completes.
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1
        || (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS)) {
        Close();
        return false;
    }
    return true;
}

void Client::Encrypt(const unsigned char key[16])
{
    memcpy(m_key, key, sizeof(m_key));
    m_encrypted = true;
}

bool Client::Send(uint16_t opcode, const std::string& body, bool compress)
{
    SocketMsg* frame = SocketMsg::CreateForClient(opcode, body.data(), static_cast<uint32_t>(body.size()), compress,
                                                  m_encrypted ? m_key : nullptr);
    m_out.append(frame->getData(), static_cast<size_t>(frame->getSize()));
    frame->releaseRef();
    ++m_framesSent;
    return Flush();
}

bool Client::SendRaw(const std::string& bytes)
{
    m_out.append(bytes);
    return Flush();
}

bool Client::Flush()
{
    while (!m_out.empty() && m_fd >= 0) {
        ssize_t written = send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
        if (written < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
        m_out.erase(0, static_cast<size_t>(written));
    }
    return m_fd >= 0;
}

bool Client::Receive()
{
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
        if (got > 0) {
            m_in.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got == 0)
            return false;
        // Zero means the peer closed; EINTR returns true without retrying.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

bool Client::NextFrame(uint16_t* opcode, ByteVector& body, bool* bad)
{
    *bad = false;
    size_t available = m_in.size() - m_inStart;
    if (available < 2)
        return false;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(m_in.data() + m_inStart);
    // The size field is big-endian and excludes itself: bytes 0x01 0x02 give 258 + 2 = 260.
    size_t size = 2 + (static_cast<size_t>(at[0]) << 8 | at[1]);
    if (available < size)
        return false;
    bool opened = arena::OpenClientFrame(m_in.data() + m_inStart, static_cast<uint32_t>(size),
                                         m_encrypted ? m_key : nullptr, opcode, body);
    // The frame is consumed whether or not it opened, so one bad frame cannot stall the stream.
    m_inStart += size;
    if (m_inStart == m_in.size()) {
        m_in.clear();
        m_inStart = 0;
    } else if (m_inStart > 65536 && m_inStart * 2 > m_in.size()) {
        m_in.erase(0, m_inStart);
        m_inStart = 0;
    }
    ++m_framesReceived;
    *bad = !opened;
    return opened;
}

void Client::Close(bool abrupt)
{
    if (m_fd < 0)
        return;
    if (abrupt) {
        // A linger with zero timeout makes close reset the connection instead of shutting it down
        // normally.
        linger option = {1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    }
    close(m_fd);
    m_fd = -1;
}
