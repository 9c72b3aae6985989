/*
 * Handles each client frame on the socket worker: it opens the frame, accepts only a valid login
 * until one succeeds, then turns every further frame into an InboundPacket for the world, with
 * chat rewritten through the word filter. login checks the token and posts the user id, name and
 * session flags. post counts each packet, so OnFrame can refuse a client once kMaxQueuedPackets
 * are waiting.
 */
#include "examples/arena/server/ArenaSocket.h"

#include <string.h>
#include <time.h>

#include <atomic>

#include "Common/DoubleArrayTrie.h"
#include "examples/arena/Protocol.h"
#include "examples/arena/server/TokenCheck.h"

ConnectionContext ArenaSocket::context;

namespace {

// Ids start at 1 and grow with each socket made; the atomic lets any thread construct one.
std::atomic<uint32_t> g_nextId{1};

// Reads the uint16-length string at the start of body into text (NUL-terminated, at most capacity - 1
// bytes); false when the body is shorter than it says or the text does not fit.
bool readShortString(const ByteVector& body, char* text, size_t capacity)
{
    if (body.size() < 2)
        return false;
    // The length is little-endian, so bytes 0x05 0x00 give 5 and need a body of at least 7 bytes;
    // requiring length below capacity leaves room for the NUL.
    size_t length = static_cast<size_t>(body[0]) | static_cast<size_t>(body[1]) << 8;
    if (length + 2 > body.size() || length >= capacity)
        return false;
    memcpy(text, body.data() + 2, length);
    text[length] = '\0';
    return true;
}

}  // namespace

ArenaSocket::ArenaSocket(int fd)
    : SocketBase(fd, kFrameClient), m_id(g_nextId.fetch_add(1)), m_loggedIn(false), m_encrypted(false),
      m_queued(0)
{
    memset(m_key, 0, sizeof(m_key));
}

void ArenaSocket::OnConnect()
{
    post(new (__FILE__, __LINE__, "ArenaSocket") InboundPacket(kConnected, m_id, this));
}

void ArenaSocket::OnDisconnect()
{
    post(new (__FILE__, __LINE__, "ArenaSocket") InboundPacket(kClosed, m_id));
}

void ArenaSocket::OnFrame(const char* frame, uint32_t size)
{
    uint16_t opcode = 0;
    // Before login no key is passed, so the login frame is always opened plain, even for a session
    // that encrypts afterwards.
    if (!arena::OpenClientFrame(frame, size, m_loggedIn ? SessionKey() : nullptr, &opcode, m_body)) {
        Disconnect();
        return;
    }
    if (!m_loggedIn) {
        if (opcode != arena::kLogin || !login(m_body))
            Disconnect();
        return;
    }
    if (opcode == arena::kLogin || opcode >= arena::kClientOpcodeEnd || m_queued.load() >= kMaxQueuedPackets) {
        Disconnect();
        return;
    }
    InboundPacket* packet = new (__FILE__, __LINE__, "ArenaSocket") InboundPacket(opcode, m_id);
    if (opcode == arena::kChat) {
        // Filtered here, on the worker, so that the world never sees an unfiltered line.
        char text[arena::kMaxInflatedBody + 1];
        // A length prefix that runs past the body, or text too long for the buffer, ends the
        // connection.
        if (!readShortString(m_body, text, sizeof(text))) {
            // The packet was never posted, so it is deleted here and m_queued is left unchanged.
            delete packet;
            Disconnect();
            return;
        }
        context.words->filter_word(text);
        // The length is measured again after filtering, so the world gets the text as filter_word
        // left it, up to its first NUL.
        uint16_t length = static_cast<uint16_t>(strlen(text));
        packet->append(reinterpret_cast<const uint8_t*>(&length), 2);
        packet->append(reinterpret_cast<const uint8_t*>(text), length);
    } else if (!m_body.empty()) {
        packet->append(m_body.data(), m_body.size());
    }
    post(packet);
}

bool ArenaSocket::login(const ByteVector& body)
{
    char token[2048];
    QvTokenInfo info;
    if (!readShortString(body, token, sizeof(token))
        || !context.tokens->Check(token, time(nullptr), context.tokenMaxAgeSeconds, &info)) {
        return false;
    }
    m_encrypted = info.field1 == arena::kTokenEncrypted;
    memcpy(m_key, info.tokenKey, sizeof(m_key));
    // m_loggedIn is set only after the key is copied, so the next frame on this worker is opened
    // with the session key when the session is encrypted.
    m_loggedIn = true;

    InboundPacket* packet = new (__FILE__, __LINE__, "ArenaSocket") InboundPacket(kLoggedIn, m_id);
    // The user id arrives as decimal text and becomes 0 when it has no digits. The body is an
    // 8-byte id, a 2-byte name length, the name, then the encrypted and admin bytes.
    uint64_t userId = strtoull(info.userId, nullptr, 10);
    uint16_t nameLength = static_cast<uint16_t>(strlen(info.text));
    uint8_t flags[2] = {static_cast<uint8_t>(m_encrypted), static_cast<uint8_t>(info.field2 == arena::kTokenAdmin)};
    packet->append(reinterpret_cast<const uint8_t*>(&userId), 8);
    packet->append(reinterpret_cast<const uint8_t*>(&nameLength), 2);
    packet->append(reinterpret_cast<const uint8_t*>(info.text), nameLength);
    packet->append(flags, 2);
    post(packet);
    return true;
}
