#pragma once
// The bytes a connection has read and not yet handed on, in one block of the tagged allocator.
//
// The block grows only with bytes that have arrived: MakeRoom doubles it when what is held leaves less
// than kMinRoom free (and no further than the frame being assembled needs), so a peer that announces a
// large frame and sends a few bytes of it costs kBaseCapacity, never the announced size. Growth beyond
// kBaseCapacity is taken from a PartialFrameBudget first. Trim goes back to kBaseCapacity once what is
// held fits there again, so a burst of large frames does not pin memory for the life of the connection.
//
// Failures leave the buffer as it was: a refused budget or a heap that cannot serve the request is
// reported by MakeRoom's result, and the caller decides (a connection closes).
//
// Threads: one owner (the socket worker); the budget alone is shared.

#include <stddef.h>

#include "Common/Network/PartialFrameBudget.h"

class ReadBuffer {
public:
    static const size_t kBaseCapacity = 64 * 1024;
    static const size_t kMinRoom = 4096;

    enum Outcome {
        kRoomReady,
        kOverBudget,  // growing would pass the budget
        kNoMemory,    // the heap could not serve the block
    };

    explicit ReadBuffer(PartialFrameBudget& budget);
    ~ReadBuffer();
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    // Makes room for the next read. frameLength: the whole length of the frame at the front when it is
    // known, else 0. On kOverBudget and kNoMemory nothing changed; Wanted() tells what was asked.
    Outcome MakeRoom(size_t frameLength);
    // Back to kBaseCapacity when what is held fits there with kMinRoom to spare; a block that cannot be
    // had keeps the larger one (still counted).
    void Trim();
    // Releases the block and gives its growth back to the budget.
    void Free();

    char* Data() { return m_block + m_start; }
    size_t Size() const { return m_end - m_start; }
    char* Room() { return m_block + m_end; }
    size_t RoomSize() const { return m_capacity - m_end; }
    // `bytes` were written at Room().
    void Filled(size_t bytes) { m_end += bytes; }
    // `bytes` at the front were handed on.
    void Consume(size_t bytes);

    size_t Capacity() const { return m_capacity; }
    // The capacity the last MakeRoom asked for.
    size_t Wanted() const { return m_wanted; }
    // What this buffer holds of the budget.
    size_t Charged() const { return m_capacity > kBaseCapacity ? m_capacity - kBaseCapacity : 0; }

private:
    // Moves the held bytes into a new block of `capacity` bytes; false (nothing changed) without one.
    bool moveTo(size_t capacity);

    PartialFrameBudget& m_budget;
    char* m_block;
    size_t m_capacity;
    size_t m_start;
    size_t m_end;
    size_t m_wanted;
};
