#pragma once
// One bot's connection: a non-blocking TCP socket, client frames out (built by the library's
// SocketMsg::CreateForClient, as any client of the arena would) and in (opened by
// arena::OpenClientFrame). Used by one thread at a time.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "Common/Util.h"

// Packs a body in the world packet codec's little-endian layout.
class BodyWriter {
public:
    BodyWriter& u8(uint8_t v) { return raw(&v, 1); }
    BodyWriter& u32(uint32_t v) { return raw(&v, 4); }
    BodyWriter& f32(float v) { return raw(&v, 4); }
    BodyWriter& text(const std::string& s)
    {
        uint16_t length = static_cast<uint16_t>(s.size());
        raw(&length, 2);
        return raw(s.data(), s.size());
    }
    const std::string& bytes() const { return m_bytes; }

private:
    BodyWriter& raw(const void* p, size_t n)
    {
        m_bytes.append(static_cast<const char*>(p), n);
        return *this;
    }
    std::string m_bytes;
};

// Reads a body; a read past the end gives zeros and marks the reader bad.
class BodyReader {
public:
    explicit BodyReader(const ByteVector& body) : m_body(body), m_at(0), m_bad(false) {}
    uint8_t u8() { return get<uint8_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    int32_t i32() { return get<int32_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    float f32() { return get<float>(); }
    std::string text()
    {
        uint16_t length = u16();
        if (m_at + length > m_body.size()) {
            m_bad = true;
            return std::string();
        }
        std::string s(reinterpret_cast<const char*>(m_body.data() + m_at), length);
        m_at += length;
        return s;
    }
    bool bad() const { return m_bad; }

private:
    template <class T>
    T get()
    {
        T value{};
        if (m_at + sizeof(T) > m_body.size()) {
            m_bad = true;
            return value;
        }
        memcpy(&value, m_body.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return value;
    }
    const ByteVector& m_body;
    size_t m_at;
    bool m_bad;
};

class Client {
public:
    Client() : m_fd(-1), m_encrypted(false), m_framesSent(0), m_framesReceived(0) {}
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts a connect to host:port; false when the socket cannot be made.
    bool Open(const char* host, uint16_t port);
    int Fd() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    // From now on frames both ways are encrypted under key.
    void Encrypt(const unsigned char key[16]);

    // Queues one frame and writes what the kernel takes; false when the connection failed.
    bool Send(uint16_t opcode, const std::string& body, bool compress = false);
    // Queues raw bytes (for misbehaving connections).
    bool SendRaw(const std::string& bytes);
    // Writes queued bytes; false when the connection failed.
    bool Flush();
    bool WantsWrite() const { return !m_out.empty(); }

    // Reads what is available; false at end of stream or on an error.
    bool Receive();
    // The next whole frame, opened: true with opcode and body; false when none is complete. *bad is set
    // when a frame does not open.
    bool NextFrame(uint16_t* opcode, ByteVector& body, bool* bad);

    // Closes; abrupt: with a reset instead of an orderly end.
    void Close(bool abrupt = false);

    uint64_t framesSent() const { return m_framesSent; }
    uint64_t framesReceived() const { return m_framesReceived; }

private:
    int m_fd;
    bool m_encrypted;
    unsigned char m_key[16];
    std::string m_in;
    size_t m_inStart = 0;
    std::string m_out;
    uint64_t m_framesSent;
    uint64_t m_framesReceived;
};
