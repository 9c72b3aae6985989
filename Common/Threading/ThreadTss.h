#pragma once
// One POSIX thread-specific slot holding an untyped pointer. Each thread sees only its own value, null
// until it sets one; nothing is freed when a thread ends (the key has no destructor function).
//
// The key is created by the constructor and deleted by the destructor; both must run while no other
// thread uses the slot. When the key cannot be created the slot is inert: Set does nothing and Get
// gives null. Set and Get take no lock.

#include <pthread.h>

#include "Common/Memory/MemAllocObj.h"

class ThreadSpecificPtr : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    ThreadSpecificPtr()
    {
        if (pthread_key_create(&m_key, nullptr) != 0)
            m_key = kInvalidKey;
    }
    ~ThreadSpecificPtr()
    {
        if (m_key != kInvalidKey)
            pthread_key_delete(m_key);
    }
    ThreadSpecificPtr(const ThreadSpecificPtr&) = delete;
    ThreadSpecificPtr& operator=(const ThreadSpecificPtr&) = delete;

    void Set(void* val)
    {
        if (m_key != kInvalidKey)
            pthread_setspecific(m_key, val);
    }
    void* Get() const { return m_key != kInvalidKey ? pthread_getspecific(m_key) : nullptr; }

    bool IsValid() const { return m_key != kInvalidKey; }

private:
    // Keys are small indices (below PTHREAD_KEYS_MAX), so all bits set never names a real key.
    static constexpr pthread_key_t kInvalidKey = static_cast<pthread_key_t>(-1);

    pthread_key_t m_key;
};
