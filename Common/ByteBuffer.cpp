/*
 * Out-of-line parts of the packet buffer. Every append first takes room through appendSpace, which
 * checks the limit, grows the storage and moves the write position.
 */
#include "Common/ByteBuffer.h"

#include <stdint.h>
#include <stdio.h>

bool ByteStorage::reallocate(size_t capacity)
{
    // A zero capacity asks for one byte, so that a null result stands only for a refused
    // allocation.
    uint8_t* fresh = static_cast<uint8_t*>(OTRYALLOC(capacity != 0 ? capacity : 1));
    if (fresh == nullptr)
        return false;
    if (m_size != 0)
        memcpy(fresh, m_data, m_size);
    OFREE(m_data);
    m_data = fresh;
    m_capacity = capacity;
    return true;
}

bool ByteBuffer::append(const void* src, size_t n)
{
    if (n == 0)
        return _storage.size() < kMaxStorage;
    // The storage may move while it grows: remember where a source inside it lies.
    const uintptr_t base = reinterpret_cast<uintptr_t>(_storage.data());
    const uintptr_t from = reinterpret_cast<uintptr_t>(src);
    const bool inside = base != 0 && from >= base && from < base + _storage.size();
    const size_t offset = from - base;
    uint8_t* at = appendSpace(n);
    if (at == nullptr)
        return false;
    // memmove is used because an inside source can overlap the destination. An inside source is
    // re-addressed from its offset because appendSpace may have moved the storage.
    memmove(at, inside ? _storage.data() + offset : src, n);
    return true;
}

bool ByteBuffer::appendZeros(size_t n)
{
    uint8_t* at = appendSpace(n);
    if (at == nullptr)
        return false;
    memset(at, 0, n);
    return true;
}

void ByteBuffer::read(uint8_t* dest, size_t n)
{
    if (fits(_rpos, n))
        memcpy(dest, _storage.data() + _rpos, n);
    else
        memset(dest, 0, n);
    _rpos += n;
}

void ByteBuffer::putError() const
{
    printf("world packet put error %u \n", static_cast<unsigned>(m_opcode));
}
