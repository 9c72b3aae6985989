#pragma once
// A byte buffer with a read and a write position and an opcode: the body of a world packet.
//
// Layout: every multi-byte number is little-endian, with no padding between values. Appending at the
// write position grows the storage to at least wpos + n bytes (new bytes zero) and leaves bytes beyond
// untouched, so size() is the highest position ever written; contents from 0 to size() are the
// packet's bytes whatever the positions.
//
// Limits: an append is made only while the storage holds fewer than kMaxStorage (100,000,000) bytes;
// otherwise it writes nothing and returns false. Storage sizes come from peers and scripts, so the
// storage grows with the tagged allocator's non-aborting form: when the heap cannot serve a growth the
// append writes nothing and returns false as well (outOfRoom() tells the two apart). Reads are lenient: a read past the size yields zero
// (a byte copy yields zero bytes) and still advances the read position. put() writes inside the size
// only.
//
// A buffer is used by one thread at a time; it takes no lock.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemJeAlloc.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packets are stored in host order, little-endian");

// The bytes of a buffer: a growable array over the tagged allocator. Unlike a vector it leaves the
// bytes of a growth unset (appends write every byte they add), which keeps the append path of the
// codec to a compare and a store. Grown bytes that nobody writes are zeroed by resize().
class ByteStorage {
public:
    ByteStorage() : m_data(nullptr), m_size(0), m_capacity(0) {}
    ~ByteStorage() { OFREE(m_data); }
    ByteStorage(const ByteStorage&) = delete;
    ByteStorage& operator=(const ByteStorage&) = delete;

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }

    // Size `end` with bytes from the old size on unset; capacity at least doubles when it grows (or
    // grows to exactly `end` when the double cannot be had). False, nothing changed, when the heap
    // cannot serve `end` bytes.
    bool grow(size_t end)
    {
        if (end > m_capacity && !reallocate(end > 2 * m_capacity ? end : 2 * m_capacity) && !reallocate(end))
            return false;
        m_size = end;
        return true;
    }
    // Size `end`, bytes from the old size on zero. False as grow.
    bool resize(size_t end)
    {
        const size_t old = m_size;
        if (!grow(end))
            return false;
        if (end > old)
            memset(m_data + old, 0, end - old);
        return true;
    }
    // Capacity at least `bytes`, in one allocation. False as grow.
    bool reserve(size_t bytes) { return bytes <= m_capacity || reallocate(bytes); }
    void clear() { m_size = 0; }
    void swap(ByteStorage& other)
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }

private:
    bool reallocate(size_t capacity);

    uint8_t* m_data;
    size_t m_size;
    size_t m_capacity;
};

class ByteBuffer : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    static constexpr size_t DEFAULT_SIZE = 4096;
    static constexpr size_t kMaxStorage = 100000000;

    ByteBuffer() : _rpos(0), _wpos(0), m_opcode(0) {}
    // The reservation is a hint: when the heap cannot serve it the buffer starts empty and grows later.
    explicit ByteBuffer(size_t reserve) : _rpos(0), _wpos(0), m_opcode(0) { _storage.reserve(reserve); }

    size_t rpos() const { return _rpos; }
    void rpos(size_t pos) { _rpos = pos; }
    size_t wpos() const { return _wpos; }
    size_t size() const { return _storage.size(); }
    size_t Capacity() const { return _storage.capacity(); }
    const uint8_t* contents() const { return _storage.data(); }
    uint16_t GetOpcode() const { return m_opcode; }
    void SetOpcode(uint16_t opcode) { m_opcode = opcode; }

    // Positions and size to 0, capacity kept.
    void clear()
    {
        _storage.clear();
        _rpos = _wpos = 0;
    }
    // Storage released, positions to 0.
    void clearMemory()
    {
        ByteStorage().swap(_storage);
        _rpos = _wpos = 0;
    }
    bool reserve(size_t bytes) { return _storage.reserve(bytes); }
    // Whether a failed append met the storage limit rather than a heap that could not grow it.
    bool outOfRoom() const { return _storage.size() >= kMaxStorage; }

    // n writable bytes at the write position, which moves past them; null, nothing changed, when the
    // storage already holds kMaxStorage bytes or more or the heap cannot grow it. The caller writes all
    // n bytes. The pointer is valid until the next growth.
    uint8_t* appendSpace(size_t n)
    {
        if (_storage.size() >= kMaxStorage)
            return nullptr;
        const size_t end = _wpos + n;
        if (_storage.size() < end && !_storage.grow(end))
            return nullptr;
        uint8_t* at = _storage.data() + _wpos;
        _wpos = end;
        return at;
    }
    // Copies n bytes to the write position; `src` may lie inside this buffer. False as appendSpace.
    bool append(const void* src, size_t n);
    // n zero bytes at the write position. False as appendSpace.
    bool appendZeros(size_t n);
    template <typename T>
    bool append(T value)
    {
        uint8_t* at = appendSpace(sizeof(T));
        if (at == nullptr)
            return false;
        memcpy(at, &value, sizeof(T));
        return true;
    }

    // Writes `value` at `pos` inside the size; neither position moves. When it would not fit, prints
    // "world packet put error <opcode> \n" to standard output and returns false.
    template <typename T>
    bool put(size_t pos, T value)
    {
        if (!fits(pos, sizeof(T))) {
            putError();
            return false;
        }
        memcpy(_storage.data() + pos, &value, sizeof(T));
        return true;
    }

    // Lenient typed read at the read position: 0 past the size; the position advances either way.
    template <typename T>
    T read()
    {
        T value = T();
        if (fits(_rpos, sizeof(T)))
            memcpy(&value, _storage.data() + _rpos, sizeof(T));
        _rpos += sizeof(T);
        return value;
    }
    // Lenient byte copy: n zero bytes when the range passes the size; the position advances by n.
    void read(uint8_t* dest, size_t n);

protected:
    // Whether n bytes at pos lie inside the size.
    bool fits(size_t pos, size_t n) const { return pos <= _storage.size() && n <= _storage.size() - pos; }
    void putError() const;

    size_t _rpos;
    size_t _wpos;
    ByteStorage _storage;
    uint16_t m_opcode;
};
