#pragma once
// Allocation policies: the static forwarders through which templates reach the tagged allocator.

#include <limits>

#include "Common/Memory/MemJeAlloc.h"

namespace Orvo {

class JeAllocPolicy {
public:
    static inline void* allocateBytes(size_t count, const char* file = nullptr, int line = 0,
                                      const char* func = nullptr)
    {
        return JeAllocImpl::allocBytes(count, file, line, func);
    }
    static inline void* reallocateBytes(void* ptr, size_t count, const char* file = nullptr, int line = 0,
                                        const char* func = nullptr)
    {
        return JeAllocImpl::reallocBytes(ptr, count, file, line, func);
    }
    static inline void deallocateBytes(void* ptr) { JeAllocImpl::deallocBytes(ptr); }
    static inline void* allocateBytesAligned(size_t align, size_t count, const char* file = nullptr,
                                             int line = 0, const char* func = nullptr)
    {
        return JeAllocImpl::allocBytesAligned(align, count, file, line, func);
    }
    // Aligned blocks are tagged and tracked like any other, so they are released the same way.
    static inline void deallocateBytesAligned(void* ptr) { JeAllocImpl::deallocBytes(ptr); }
    static inline size_t getMaxAllocationSize() { return std::numeric_limits<size_t>::max(); }
};

// The policy every class and container of the system names.
class CategorisedAllocPolicy : public JeAllocPolicy {};

}  // namespace Orvo
