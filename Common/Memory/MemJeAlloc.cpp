#include "Common/Memory/MemJeAlloc.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Common/Assert.h"
#include "Common/Memory/MemHeap.h"
#include "Common/Memory/MemTracker.h"

#ifndef ORVO_ALLOC_LIBC
// jemalloc's compiled-in options: four arenas whatever the processor count.
const char* malloc_conf = "narenas:4";
#endif

namespace Orvo {

namespace {

[[noreturn]] void outOfMemory(size_t count, const char* file, int line)
{
    fprintf(stderr, "Orvo Memory: out of memory: %zu bytes requested at %s(%d)\n", count,
            file ? file : "(unknown source)", line);
    abort();
}

// Room for the caller's bytes and the tracker's trailer (its record and the guard tag), refusing sizes
// that would wrap around.
inline size_t trailedSize(size_t count, const char* file, int line)
{
    if (count > SIZE_MAX - MemTracker::kTrailerSize)
        outOfMemory(count, file, line);
    return count + MemTracker::kTrailerSize;
}

inline uint32_t readTag(const char* end)
{
    uint32_t tag;
    memcpy(&tag, end - sizeof(tag), sizeof(tag));
    return tag;
}

// align 0: the heap's natural alignment.
void* allocTagged(size_t count, size_t align, const char* file, int line, const char* func)
{
    size_t size = trailedSize(count, file, line);
    char* p = static_cast<char*>(align == 0 ? heap::alloc(size) : heap::allocAligned(align, size));
    if (p == nullptr)
        outOfMemory(count, file, line);
    size_t usable = align == 0 ? heap::allocatedSize(p, size) : heap::usableSize(p);
    // The tracker looks at what the block carried before (a record of this address still alive is a
    // double allocation), so the tag is written after it.
    MemTracker::get()->_recordAlloc(p, usable, count, file, static_cast<size_t>(line), func);
    memcpy(p + usable - sizeof(kGuardTag), &kGuardTag, sizeof(kGuardTag));
    return p;
}

// Checks that the block is live and its tag whole, forgets it and returns it to the heap (or lets the
// tracker send it back to its allocating thread). Nothing of the block is read before the tracker has
// vouched for the address.
void releaseTagged(void* ptr)
{
    MemTracker* tracker = MemTracker::get();
    tracker->_checkLive(ptr);
    size_t usable = heap::usableSize(ptr);
    checkOverflowFree(ptr, usable);
    if (tracker->_recordFree(ptr, usable))
        heap::release(ptr, usable);
}

#ifndef ORVO_ALLOC_LIBC
void jeStatsPrint(void* param, const char* msg)
{
    JeDumpData* data = static_cast<JeDumpData*>(param);
    if (data->size <= 0)
        return;
    size_t len = strlen(msg);
    if (len > static_cast<size_t>(data->size))
        len = static_cast<size_t>(data->size);
    memcpy(data->buf, msg, len);
    data->buf[len] = '\0';
    data->buf += len;
    data->size -= static_cast<int>(len);
}
#endif

}  // namespace

void checkOverflowFree(void* ptr, size_t usable)
{
    uint32_t tag = readTag(static_cast<char*>(ptr) + usable);
    ASSERT(tag == 0x20170719);
}

void* JeAllocImpl::allocBytes(size_t count, const char* file, int line, const char* func)
{
    return allocTagged(count, 0, file, line, func);
}

void* JeAllocImpl::allocBytesAligned(size_t align, size_t count, const char* file, int line, const char* func)
{
    return allocTagged(count, align, file, line, func);
}

void* JeAllocImpl::reallocBytes(void* ptr, size_t count, const char* file, int line, const char* func)
{
    if (ptr == nullptr)
        return count == 0 ? nullptr : allocBytes(count, file, line, func);
    if (count == 0) {
        releaseTagged(ptr);
        return nullptr;
    }
    MemTracker::get()->_checkLive(ptr);
    size_t old = heap::usableSize(ptr) - MemTracker::kTrailerSize;
    void* moved = allocBytes(count, file, line, func);
    memcpy(moved, ptr, count < old ? count : old);
    releaseTagged(ptr);
    return moved;
}

void JeAllocImpl::deallocBytes(void* ptr)
{
    if (ptr != nullptr)
        releaseTagged(ptr);
}

#ifdef ORVO_ALLOC_LIBC

// The C library heap has no statistics text of its own: nothing is written.
void JeAllocImpl::dumpStats(char*, int) {}

void JeAllocImpl::trimAlloc()
{
    printf("libc trim: malloc_trim\n");
    malloc_trim(0);
}

#else

void JeAllocImpl::dumpStats(char* buf, int bufsize)
{
    if (buf == nullptr || bufsize < 1)
        return;
    JeDumpData data = {buf, bufsize - 1};
    malloc_stats_print(jeStatsPrint, &data, "ma");
}

void JeAllocImpl::trimAlloc()
{
    unsigned narenas = 0;
    size_t size = sizeof(narenas);
    mallctl("arenas.narenas", &narenas, &size, nullptr, 0);
    // An arena index equal to the arena count addresses every arena.
    char name[64];
    snprintf(name, sizeof(name), "arena.%d.purge", static_cast<int>(narenas));
    printf("jemalloc trim: %s\n", name);
    mallctl(name, nullptr, nullptr, nullptr, 0);
}

#endif

}  // namespace Orvo
