#pragma once
// The heap under the tagged allocator: jemalloc, or the C library's malloc/free when the library is built
// with ORVO_ALLOC_LIBC (AddressSanitizer cannot see inside jemalloc's blocks). Internal to Common/Memory.
//
// alloc/allocAligned return null when the heap cannot serve the request; usableSize is the size the heap
// reports for a live block; release takes the usable size back (jemalloc frees faster when it knows it).

#include <stddef.h>
#include <stdlib.h>

#ifdef ORVO_ALLOC_LIBC
#include <malloc.h>
#else
#include <jemalloc/jemalloc.h>
#endif

namespace Orvo {
namespace heap {

#ifdef ORVO_ALLOC_LIBC

inline void* alloc(size_t size) { return malloc(size); }
inline void* allocAligned(size_t align, size_t size)
{
    void* p = nullptr;
    if (align < sizeof(void*))
        align = sizeof(void*);
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}
inline size_t usableSize(void* p) { return malloc_usable_size(p); }
// The usable size of the block that alloc(size) just returned as `p`.
inline size_t allocatedSize(void* p, size_t) { return malloc_usable_size(p); }
inline void release(void* p, size_t) { free(p); }

#else

// jemalloc is linked without a symbol prefix, so malloc is jemalloc's; its malloc entry takes the
// thread-cache fast path where mallocx(n, 0) takes the generic one.
inline void* alloc(size_t size) { return malloc(size); }
inline void* allocAligned(size_t align, size_t size) { return mallocx(size, MALLOCX_ALIGN(align)); }
inline size_t usableSize(void* p) { return sallocx(p, 0); }
inline size_t allocatedSize(void*, size_t size) { return nallocx(size, 0); }
inline void release(void* p, size_t usable) { sdallocx(p, usable, 0); }

#endif

}  // namespace heap
}  // namespace Orvo
