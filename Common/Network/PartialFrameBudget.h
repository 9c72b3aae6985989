#pragma once
// How many bytes the connections of the process may hold for frames that have not fully arrived.
//
// A connection's read buffer starts at a fixed size that costs nothing against the budget; every byte it
// grows beyond that is taken from the budget before the buffer grows, and given back when it shrinks or
// is freed. A peer therefore cannot make the process hold more than the limit by announcing large frames
// and sending them slowly, whatever the number of peers.
//
// Threads: Take and Give from any thread at once (the socket worker takes and gives, a collector thread
// may give when it frees a connection). The limit is set while no worker runs (SocketMgr enforces it).

#include <stddef.h>

#include <atomic>

class PartialFrameBudget {
public:
    static const size_t kDefaultLimit = size_t(256) << 20;

    // The budget of every connection in the process; the socket manager sets its limit.
    static PartialFrameBudget& Process();

    constexpr explicit PartialFrameBudget(size_t limit = kDefaultLimit) : m_limit(limit), m_held(0) {}
    PartialFrameBudget(const PartialFrameBudget&) = delete;
    PartialFrameBudget& operator=(const PartialFrameBudget&) = delete;

    void SetLimit(size_t bytes) { m_limit.store(bytes); }
    size_t Limit() const { return m_limit.load(); }
    size_t Held() const { return m_held.load(); }

    // Adds `bytes` to what is held unless that would pass the limit; false, nothing changed, then.
    bool Take(size_t bytes)
    {
        const size_t limit = m_limit.load(std::memory_order_relaxed);
        size_t held = m_held.load(std::memory_order_relaxed);
        do {
            if (bytes > limit || held > limit - bytes)
                return false;
        } while (!m_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
        return true;
    }
    void Give(size_t bytes) { m_held.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    std::atomic<size_t> m_limit;
    std::atomic<size_t> m_held;
};

inline PartialFrameBudget& PartialFrameBudget::Process()
{
    static PartialFrameBudget budget;
    return budget;
}
