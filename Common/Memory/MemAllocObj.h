#pragma once
// Base class that routes a class's new/delete to the tagged allocator. Create objects with the located
// form, ONEW T(...), so that the tracker knows their creation site.

#include <new>

#include "Common/Memory/MemAllocDef.h"

namespace Orvo {

template <class AllocPolicy>
class AllocatedObject {
public:
    AllocatedObject() {}
    ~AllocatedObject() {}

    void* operator new(size_t sz, const char* file, int line, const char* func)
    {
        return AllocPolicy::allocateBytes(sz, file, line, func);
    }
    void* operator new[](size_t sz, const char* file, int line, const char* func)
    {
        return AllocPolicy::allocateBytes(sz, file, line, func);
    }
    void* operator new(size_t sz) { return AllocPolicy::allocateBytes(sz, nullptr, 0, nullptr); }
    void* operator new[](size_t sz) { return AllocPolicy::allocateBytes(sz, nullptr, 0, nullptr); }
    void* operator new(size_t, void* ptr) { return ptr; }

    void operator delete(void* ptr) { AllocPolicy::deallocateBytes(ptr); }
    void operator delete(void* ptr, const char*, int, const char*) { AllocPolicy::deallocateBytes(ptr); }
    void operator delete[](void* ptr) { AllocPolicy::deallocateBytes(ptr); }
    void operator delete[](void* ptr, const char*, int, const char*) { AllocPolicy::deallocateBytes(ptr); }
    // Matches the placement new, which allocated nothing: nothing to release.
    void operator delete(void*, void*) {}
};

}  // namespace Orvo

#define ONEW new (__FILE__, __LINE__, __FUNCTION__)
