#pragma once
// Locks. `Mutex` is the general, recursive lock: the holder may acquire it again and must release it as
// often. `FastMutex` is a process-private spin lock for sections of a few pointer moves. `Guard` holds
// either for the length of a scope.

#include <pthread.h>

#include "Common/Memory/MemAllocObj.h"

class Mutex : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Acquire() { pthread_mutex_lock(&mutex); }
    void Release() { pthread_mutex_unlock(&mutex); }
    bool AttemptAcquire() { return pthread_mutex_trylock(&mutex) == 0; }

protected:
    static bool attr_initalized;
    static pthread_mutexattr_t attr;
    pthread_mutex_t mutex;
};

class FastMutex : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    FastMutex() { pthread_spin_init(&m_spinlock, PTHREAD_PROCESS_PRIVATE); }
    ~FastMutex() { pthread_spin_destroy(&m_spinlock); }
    FastMutex(const FastMutex&) = delete;
    FastMutex& operator=(const FastMutex&) = delete;

    void Acquire() { pthread_spin_lock(&m_spinlock); }
    void Release() { pthread_spin_unlock(&m_spinlock); }

private:
    pthread_spinlock_t m_spinlock;
};

template <class LOCK>
class Guard {
public:
    explicit Guard(LOCK& lock) : m_lock(lock) { m_lock.Acquire(); }
    ~Guard() { m_lock.Release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    LOCK& m_lock;
};
