/*
 * Keeps a free list of queue nodes, capped at kMaxFreeNodes and guarded by the pool mutex; newNode
 * reuses a spare before allocating, and deleteNode keeps a node for reuse until the cap is
 * reached.
 */
#include "Common/Threading/FastQueue.h"

FastQueueNodePool::~FastQueueNodePool()
{
    while (freeNodes != nullptr) {
        FastQueueNode* next = freeNodes->next;
        Orvo::JeAllocImpl::deallocBytes(freeNodes);
        freeNodes = next;
    }
    freeCount = 0;
}

FastQueueNode* FastQueueNodePool::newNode()
{
    {
        Guard<FastMutex> guard(mutex);
        if (FastQueueNode* node = freeNodes) {
            freeNodes = node->next;
            --freeCount;
            return node;
        }
    }
    // No spare node: allocating after the guard's scope ends keeps the lock held only for the list
    // pointer moves.
    return static_cast<FastQueueNode*>(
        Orvo::JeAllocImpl::allocBytes(sizeof(FastQueueNode), __FILE__, __LINE__, "newNode"));
}

void FastQueueNodePool::deleteNode(FastQueueNode* node)
{
    {
        Guard<FastMutex> guard(mutex);
        if (freeCount < kMaxFreeNodes) {
            node->next = freeNodes;
            freeNodes = node;
            ++freeCount;
            return;
        }
    }
    // The free list is full, so the node is released, also outside the lock.
    Orvo::JeAllocImpl::deallocBytes(node);
}
