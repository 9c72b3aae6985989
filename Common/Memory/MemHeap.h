#pragma once
// The heap under the tagged allocator: jemalloc, or the C library's malloc/free when the library is built
// with ORVO_ALLOC_LIBC (AddressSanitizer cannot see inside jemalloc's blocks). Internal to Common/Memory.
//
// alloc/allocAligned return null when the heap cannot serve the request. Small blocks have a size class,
// a number from 1 to 63 that the tracker keeps in its live map so that a release needs no size lookup in
// the heap: fitOf(p, size) gives the class and usable size of the block p = alloc(size) (class 0: none,
// ask usableSize), without asking the heap for sizes up to kFitTableMax; classUsable(c) gives the usable
// size back. release takes the usable size (jemalloc frees faster when it knows it).
//
// Classes of 256 bytes and more have a second number, from kFirstExactClass up, for blocks that the
// caller fills to the last byte (exactClassOf, plainClassOf): the tracker keeps their record outside the
// block (MemTracker.cpp). Such blocks above kFitTableMax, whose size only the heap can tell, all have the
// number kLargeExactClass (fitsLargeExactly). On the C library heap there are none.
//
// jemalloc is linked without a symbol prefix, so malloc is jemalloc's: its malloc entry takes the
// thread-cache fast path where mallocx(n, 0) takes the generic one. A program that interposes another
// malloc (a sanitizer, a preloaded allocator) must build with ORVO_ALLOC_LIBC.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#ifdef ORVO_ALLOC_LIBC
#include <malloc.h>
#else
#include <jemalloc/jemalloc.h>
#endif

namespace Orvo {
namespace heap {

struct Fit {
    size_t usable;
    unsigned sizeClass;  // 0: none
};

// Plain classes are numbered below this, exact ones from it (jemalloc has 35 classes from 16 bytes up to
// kFitTableMax, 24 of them from 256 bytes up).
const unsigned kFirstExactClass = 38;
const unsigned kLargeExactClass = 63;
const size_t kExactMin = 256;

#ifdef ORVO_ALLOC_LIBC

// Requests up to this size have their fit without asking the heap (on this heap: none).
const size_t kFitTableMax = 0;

inline void* alloc(size_t size) { return malloc(size); }
inline void* allocAligned(size_t align, size_t size)
{
    void* p = nullptr;
    if (align < sizeof(void*))
        align = sizeof(void*);
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}
inline size_t usableSize(void* p) { return malloc_usable_size(p); }
inline Fit fitOf(void* p, size_t) { return Fit{malloc_usable_size(p), 0}; }
inline bool fitFromTable(size_t, Fit*) { return false; }
inline size_t classUsable(unsigned) { return 0; }
inline unsigned exactClassOf(unsigned) { return 0; }
inline unsigned plainClassOf(unsigned sizeClass) { return sizeClass; }
inline bool fitsLargeExactly(size_t) { return false; }
inline void release(void* p, size_t) { free(p); }

#else

// Requests up to this size are looked up in a table filled once from jemalloc's nallocx.
const size_t kFitTableMax = 14336;
const unsigned kMaxClasses = 64;
// The tables, each on lines of its own: every allocation and release reads them, nothing writes them
// after the first allocation.
// Per 16 bytes of request size ((size - 1) / 16): usable size in the low 16 bits, class above; 0 until
// the table is filled.
extern std::atomic<uint32_t> g_fitOfSize[kFitTableMax / 16];
extern size_t g_classUsable[kMaxClasses];
// The exact number of each plain class (0: none), and the plain number of each exact class.
extern uint8_t g_exactOf[kMaxClasses];
extern uint8_t g_plainOf[kMaxClasses];
uint32_t fillFitTable(size_t size);

inline void* alloc(size_t size) { return malloc(size); }
inline void* allocAligned(size_t align, size_t size) { return mallocx(size, MALLOCX_ALIGN(align)); }
inline size_t usableSize(void* p) { return sallocx(p, 0); }
inline Fit fitOf(void*, size_t size)
{
    if (size > kFitTableMax || size == 0)
        return Fit{nallocx(size, 0), 0};
    uint32_t fit = g_fitOfSize[(size - 1) >> 4].load(std::memory_order_acquire);
    if (__builtin_expect(fit == 0, 0))
        fit = fillFitTable(size);
    return Fit{fit & 0xffff, fit >> 16};
}
// fitOf for a size up to kFitTableMax, once the table is filled: false otherwise.
inline bool fitFromTable(size_t size, Fit* fit)
{
    uint32_t entry = g_fitOfSize[(size - 1) >> 4].load(std::memory_order_acquire);
    *fit = Fit{entry & 0xffff, entry >> 16};
    return entry != 0;
}
inline size_t classUsable(unsigned sizeClass) { return g_classUsable[sizeClass]; }
inline unsigned exactClassOf(unsigned plainClass) { return g_exactOf[plainClass]; }
inline unsigned plainClassOf(unsigned sizeClass) { return sizeClass < kFirstExactClass ? sizeClass : g_plainOf[sizeClass]; }
// Whether a request above kFitTableMax gets a block of exactly its size.
inline bool fitsLargeExactly(size_t size) { return size > kFitTableMax && nallocx(size, 0) == size; }
inline void release(void* p, size_t usable) { sdallocx(p, usable, 0); }

#endif

}  // namespace heap
}  // namespace Orvo
