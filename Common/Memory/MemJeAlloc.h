#pragma once
// The tagged allocator: every byte buffer, object, string and container of the system comes from here.
//
// Each block is a jemalloc block of at least count + 4 bytes. The last four bytes of the usable block hold
// the guard tag 0x20170719, tested when the block is released or reallocated, so that a write running over
// the end of the block is caught then. (The one exception is tryAllocExact's, for the script engine.) Each live block is also recorded in the allocation tracker with its
// requested size and allocating site (file, line, function; null/0 for containers and strings).
//
// Every function may be called from any thread. A block must be released through this family
// (deallocBytes, SA::deallocate, the AllocatedObject operators), never with free(). When jemalloc cannot
// satisfy a request the process ends with a message: no caller of allocBytes, reallocBytes or
// allocBytesAligned ever sees a null block. A size that comes from outside (a peer, a file, a script) is
// requested with tryAllocBytes or tryReallocBytes instead, which return null and leave everything as it
// was when the request cannot be served.

#include <stddef.h>
#include <stdint.h>

namespace Orvo {

const uint32_t kGuardTag = 0x20170719;

class JeAllocImpl {
public:
    static void* allocBytes(size_t count, const char* file, int line, const char* func);
    // Always moves the block (no growth in place); null ptr acts as allocBytes, count 0 releases.
    static void* reallocBytes(void* ptr, size_t count, const char* file, int line, const char* func);
    static void* allocBytesAligned(size_t align, size_t count, const char* file, int line, const char* func);
    // The non-aborting forms: null when the heap cannot serve `count` bytes. tryReallocBytes leaves `ptr`
    // live and unchanged on failure; count 0 releases `ptr` and returns null, as reallocBytes does.
    static void* tryAllocBytes(size_t count, const char* file, int line, const char* func);
    static void* tryReallocBytes(void* ptr, size_t count, const char* file, int line, const char* func);
    // tryAllocBytes for a block whose owner keeps its contents in bounds itself (the script engine's own
    // blocks): when `count` is exactly one of jemalloc's size classes from 256 bytes up (the size of a
    // Lua table's power-of-two parts), the block is that class, with no room for a guard tag, instead of
    // the next class up. It is tracked like any other block and released with deallocBytes.
    static void* tryAllocExact(size_t count, const char* file, int line, const char* func);
    // Null is ignored. Aborts on a damaged tag or a block the tracker does not hold.
    static void deallocBytes(void* ptr);

    // jemalloc's statistics text (general information and totals), cut to bufsize - 1 characters.
    static void dumpStats(char* buf, int bufsize);
    // Returns the dirty pages of every arena to the system.
    static void trimAlloc();
};

// Aborts through the system assertion when the tag at the end of the usable block is damaged.
void checkOverflowFree(void* ptr, size_t usable);
// Ends the process with a message: the heap cannot serve `count` bytes for the given site. Inside a
// FallibleAllocations scope of the calling thread it throws std::bad_alloc instead.
[[noreturn]] void outOfMemory(size_t count, const char* file, int line);

// While one lives on a thread, a request of the aborting forms that the heap cannot serve throws
// std::bad_alloc on that thread instead of ending the process. It serves the standard containers,
// whose allocator knows only the aborting form, when they grow by a size from outside (a string
// buffer grown by a script): the scope and the catch sit in one native function, with no Lua call
// between them. The aborting forms stay aborting everywhere else.
class FallibleAllocations {
public:
    FallibleAllocations();
    ~FallibleAllocations();
    FallibleAllocations(const FallibleAllocations&) = delete;
    FallibleAllocations& operator=(const FallibleAllocations&) = delete;
};

// Sink of the statistics printer: write cursor and the bytes still free (terminator not counted).
struct JeDumpData {
    char* buf;
    int size;
};

}  // namespace Orvo

// Raw buffer from the tagged allocator, recorded at the calling site.
#define OALLOC(count) ::Orvo::JeAllocImpl::allocBytes((count), __FILE__, __LINE__, __FUNCTION__)
#define OREALLOC(ptr, count) ::Orvo::JeAllocImpl::reallocBytes((ptr), (count), __FILE__, __LINE__, __FUNCTION__)
#define OTRYALLOC(count) ::Orvo::JeAllocImpl::tryAllocBytes((count), __FILE__, __LINE__, __FUNCTION__)
#define OTRYREALLOC(ptr, count) ::Orvo::JeAllocImpl::tryReallocBytes((ptr), (count), __FILE__, __LINE__, __FUNCTION__)
#define OTRYALLOC_EXACT(count) ::Orvo::JeAllocImpl::tryAllocExact((count), __FILE__, __LINE__, __FUNCTION__)
#define OFREE(ptr) ::Orvo::JeAllocImpl::deallocBytes(ptr)
