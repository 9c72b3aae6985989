#pragma once
// The 32-bit atomic counter operations of outgoing frames (SocketMsg's reference count).
//
// The counter is a plain `volatile int` so that it can sit in a plain structure; the operations are the
// compiler's atomic builtins, the same instructions std::atomic<int> uses, and ThreadSanitizer knows them.
// Each is a full barrier: a holder's last reads of a message happen before the release that frees it.

typedef int volatile atomic_t;

// Adds 1.
inline void atomic_inc32(int volatile* value)
{
    __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// Subtracts 1 and returns the new value.
inline int atomic_dec32(int volatile* value)
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// The current value, for checks and tests.
inline int atomic_load32(int volatile* value)
{
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}
