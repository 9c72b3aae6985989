#pragma once
// A first-in first-out queue of pointers whose nodes come from, and return to, the process-wide
// FastQueueNodePool, so that a busy queue allocates almost nothing. The queue never owns its items.
//
// Push and Pop may be called from any threads at once. The queue lock is held only for the pointer
// moves of a link or an unlink; nodes are taken and returned under the pool's spin lock, outside it.
// The pool must exist before the first Push or Pop and outlive every queue.

#include "Common/Singleton.h"
#include "Common/Threading/Mutex.h"

struct FastQueueNode {
    void* element;
    FastQueueNode* next;
};

class FastQueueNodePool : public Singleton<FastQueueNodePool> {
public:
    static const int kMaxFreeNodes = 65536;

    FastQueueNodePool() : freeNodes(nullptr), freeCount(0) {}
    ~FastQueueNodePool();

    // A spare node, or a new one; its fields are not cleared.
    FastQueueNode* newNode();
    // Keeps the node for reuse while fewer than kMaxFreeNodes are spare, else releases it.
    void deleteNode(FastQueueNode* node);

    int spareCount() const { return freeCount; }

private:
    FastQueueNode* freeNodes;  // guarded by mutex
    int freeCount;             // guarded by mutex
    FastMutex mutex;
};

template <class T, class LOCK>
class FastQueue : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy> {
public:
    FastQueue() : first(nullptr), last(nullptr) {}
    ~FastQueue() { Clear(); }
    FastQueue(const FastQueue&) = delete;
    FastQueue& operator=(const FastQueue&) = delete;

    void Push(T* item)
    {
        FastQueueNode* node = FastQueueNodePool::getSingleton().newNode();
        node->element = item;
        node->next = nullptr;
        Guard<LOCK> guard(m_lock);
        if (last != nullptr)
            last->next = node;
        else
            first = node;
        last = node;
    }

    // The oldest item, or null when the queue is empty.
    T* Pop()
    {
        FastQueueNode* node;
        {
            Guard<LOCK> guard(m_lock);
            node = first;
            if (node == nullptr)
                return nullptr;
            first = node->next;
            if (first == nullptr)
                last = nullptr;
        }
        T* item = static_cast<T*>(node->element);
        FastQueueNodePool::getSingleton().deleteNode(node);
        return item;
    }

    // Drops every item without freeing it: the owner drains and frees its items first.
    void Clear()
    {
        while (last != nullptr)
            Pop();
    }

    bool HasItems() const { return last != nullptr; }

private:
    FastQueueNode* first;  // guarded by m_lock
    FastQueueNode* last;   // guarded by m_lock
    LOCK m_lock;
};
