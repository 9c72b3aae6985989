#pragma once
// Queues of outgoing messages: many producers (any thread that sends), one consumer (the thread that
// writes the connection).
//
// Both keep two lists. Producers append to the push list under m_mutex; the consumer takes the whole
// push list in one locked swap when its private pop list runs dry, so it locks once per batch and never
// per item. Pop and Empty belong to the one consumer; Push may be called from any thread.
//
// LiteMpscQueue is intrusive: it threads items through their own `queueNext` field, so an item can be in
// one such queue at a time. It is for items that have a single holder: T::uniquelyHeld() must be true at
// Push, which the queue asserts. An item shared by several holders (a message queued on several
// connections) goes through MpscQueue, whose links live in separate nodes. Its nodes come from an
// embedded pool of N nodes and from the tagged allocator past that; a node is released to the place it
// came from. The pool shares m_mutex with the push list, so a push is one locked section; the consumer
// collects the pool nodes it frees and returns them when it next takes the push list.

#include <stddef.h>
#include <stdint.h>

#include "Common/Assert.h"
#include "Common/Memory/MemJeAlloc.h"
#include "Common/Threading/Mutex.h"

template <class T>
class LiteMpscQueue {
public:
    LiteMpscQueue() : m_pushFirst(nullptr), m_pushLast(nullptr), m_popList(nullptr) {}
    LiteMpscQueue(const LiteMpscQueue&) = delete;
    LiteMpscQueue& operator=(const LiteMpscQueue&) = delete;

    void Push(T* item)
    {
        ASSERT(item->uniquelyHeld());
        item->queueNext = nullptr;
        Guard<FastMutex> guard(m_mutex);
        if (m_pushLast != nullptr)
            m_pushLast->queueNext = item;
        else
            m_pushFirst = item;
        m_pushLast = item;
    }

    // The oldest item, or null when the queue is empty.
    T* Pop()
    {
        if (m_popList == nullptr)
            takePushList();
        T* item = m_popList;
        if (item != nullptr) {
            m_popList = item->queueNext;
            item->queueNext = nullptr;
        }
        return item;
    }

    bool Empty()
    {
        if (m_popList != nullptr)
            return false;
        Guard<FastMutex> guard(m_mutex);
        return m_pushFirst == nullptr;
    }

private:
    void takePushList()
    {
        Guard<FastMutex> guard(m_mutex);
        m_popList = m_pushFirst;
        m_pushFirst = m_pushLast = nullptr;
    }

    T* m_pushFirst;  // guarded by m_mutex
    T* m_pushLast;   // guarded by m_mutex
    T* m_popList;    // the consumer's own
    FastMutex m_mutex;
};

template <class T>
struct MpscQueueNode {
    T* value;
    MpscQueueNode* next;
};

template <class T, size_t N>
class MpscQueue {
public:
    typedef MpscQueueNode<T> Node;

    MpscQueue()
        : m_pushFirst(nullptr),
          m_pushLast(nullptr),
          m_popList(nullptr),
          m_freeNodeHead(nullptr),
          m_recycledFirst(nullptr),
          m_recycledLast(nullptr),
          m_poolBeginAddress(&m_nodePool[0]),
          m_poolEndAddress(&m_nodePool[N])
    {
        // Stacked so that the first node handed out is the first of the pool.
        for (size_t i = N; i-- > 0;) {
            m_nodePool[i].next = m_freeNodeHead;
            m_freeNodeHead = &m_nodePool[i];
        }
    }
    // Releases the nodes still queued; the items themselves stay with their holders.
    ~MpscQueue()
    {
        while (Pop() != nullptr) {
        }
    }
    MpscQueue(const MpscQueue&) = delete;
    MpscQueue& operator=(const MpscQueue&) = delete;

    // One locked section: a pool node is taken and linked together. Past the pool the node comes from
    // the allocator, outside the lock.
    void Push(T* item)
    {
        {
            Guard<FastMutex> guard(m_mutex);
            if (Node* node = newNode()) {
                link(node, item);
                return;
            }
        }
        Node* node = static_cast<Node*>(OALLOC(sizeof(Node)));
        Guard<FastMutex> guard(m_mutex);
        link(node, item);
    }

    // The oldest item, or null when the queue is empty. Taking the push list also returns the pool
    // nodes the consumer freed since, in the same locked section.
    T* Pop()
    {
        if (m_popList == nullptr) {
            Guard<FastMutex> guard(m_mutex);
            m_popList = m_pushFirst;
            m_pushFirst = m_pushLast = nullptr;
            if (m_recycledFirst != nullptr) {
                m_recycledLast->next = m_freeNodeHead;
                m_freeNodeHead = m_recycledFirst;
                m_recycledFirst = m_recycledLast = nullptr;
            }
        }
        Node* node = m_popList;
        if (node == nullptr)
            return nullptr;
        m_popList = node->next;
        T* item = node->value;
        deleteNode(node);
        return item;
    }

    bool Empty()
    {
        if (m_popList != nullptr)
            return false;
        Guard<FastMutex> guard(m_mutex);
        return m_pushFirst == nullptr;
    }

private:
    // A free pool node, or null when the pool is used up. Called with m_mutex held.
    Node* newNode()
    {
        Node* node = m_freeNodeHead;
        if (node != nullptr)
            m_freeNodeHead = node->next;
        return node;
    }

    // Releases a popped node: back to the allocator, or onto the consumer's list of pool nodes that the
    // next swap returns.
    void deleteNode(Node* node)
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(node);
        if (address < reinterpret_cast<uintptr_t>(m_poolBeginAddress) ||
            address >= reinterpret_cast<uintptr_t>(m_poolEndAddress)) {
            OFREE(node);
            return;
        }
        node->next = m_recycledFirst;
        m_recycledFirst = node;
        if (m_recycledLast == nullptr)
            m_recycledLast = node;
    }

    // Appends node, carrying item, to the push list. Called with m_mutex held.
    void link(Node* node, T* item)
    {
        node->value = item;
        node->next = nullptr;
        if (m_pushLast != nullptr)
            m_pushLast->next = node;
        else
            m_pushFirst = node;
        m_pushLast = node;
    }

    // The fields every operation touches come first, together; the pool follows them.
    Node* m_pushFirst;     // guarded by m_mutex
    Node* m_pushLast;      // guarded by m_mutex
    Node* m_popList;       // the consumer's own
    FastMutex m_mutex;
    Node* m_freeNodeHead;  // guarded by m_mutex
    Node* m_recycledFirst;  // the consumer's own: freed pool nodes not yet returned
    Node* m_recycledLast;
    Node* const m_poolBeginAddress;
    Node* const m_poolEndAddress;
    Node m_nodePool[N];
};
