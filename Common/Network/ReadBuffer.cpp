/*
 * Manages the growable read block. MakeRoom compacts first, then grows by doubling, capped at the
 * frame size, and charges only growth beyond kBaseCapacity to the budget; Trim and Free give that
 * charge back.
 */
#include "Common/Network/ReadBuffer.h"

#include <string.h>

#include "Common/Memory/MemJeAlloc.h"

ReadBuffer::ReadBuffer(PartialFrameBudget& budget)
    : m_budget(budget), m_block(nullptr), m_capacity(0), m_start(0), m_end(0), m_wanted(0)
{
}

ReadBuffer::~ReadBuffer()
{
    Free();
}

ReadBuffer::Outcome ReadBuffer::MakeRoom(size_t frameLength)
{
    // The first block is the base size, which the budget does not count.
    if (m_block == nullptr) {
        m_wanted = kBaseCapacity;
        return moveTo(kBaseCapacity) ? kRoomReady : kNoMemory;
    }
    // Enough is a whole kMinRoom, or what the frame at the front still lacks when that is less.
    size_t need = kMinRoom;
    // Example: a 10000-byte frame with 8000 bytes held needs 2000 more, not 4096.
    if (frameLength > Size() && frameLength - Size() < need)
        need = frameLength - Size();
    // Sliding the held bytes to the front is tried before growing, since consumed frames leave
    // space at the start.
    if (m_capacity - m_end < need && m_start > 0) {
        memmove(m_block, m_block + m_start, Size());
        m_end -= m_start;
        m_start = 0;
    }
    if (m_capacity - m_end >= need)
        return kRoomReady;

    // What is held fills the block: double it, but never past the frame being assembled.
    size_t capacity = m_capacity * 2;
    if (frameLength > m_capacity) {
        // Rounded up to a kMinRoom multiple: a 70000-byte frame in a 65536-byte block gets 73728,
        // not 131072.
        const size_t frameCapacity = (frameLength + kMinRoom - 1) / kMinRoom * kMinRoom;
        if (frameCapacity < capacity)
            capacity = frameCapacity;
    }
    m_wanted = capacity;
    const size_t growth = capacity - m_capacity;
    // Charged before allocating and refunded on failure, so a failed allocation leaves the budget
    // unchanged.
    if (!m_budget.Take(growth))
        return kOverBudget;
    if (!moveTo(capacity)) {
        m_budget.Give(growth);
        return kNoMemory;
    }
    return kRoomReady;
}

void ReadBuffer::Trim()
{
    if (m_capacity <= kBaseCapacity || Size() + kMinRoom > kBaseCapacity)
        return;
    // Read before moveTo resets m_capacity, after which Charged() would be zero.
    const size_t charged = Charged();
    if (moveTo(kBaseCapacity))
        m_budget.Give(charged);
}

void ReadBuffer::Free()
{
    if (m_block == nullptr)
        return;
    m_budget.Give(Charged());
    OFREE(m_block);
    m_block = nullptr;
    m_capacity = m_start = m_end = 0;
}

void ReadBuffer::Consume(size_t bytes)
{
    m_start += bytes;
    // An emptied buffer restarts at offset zero, sparing the next MakeRoom a memmove.
    if (m_start == m_end)
        m_start = m_end = 0;
}

bool ReadBuffer::moveTo(size_t capacity)
{
    char* block = static_cast<char*>(OTRYALLOC(capacity));
    if (block == nullptr)
        return false;
    const size_t held = Size();
    if (held > 0)
        memcpy(block, Data(), held);
    OFREE(m_block);
    m_block = block;
    m_capacity = capacity;
    m_start = 0;
    m_end = held;
    return true;
}
