#include "Common/Memory/MemJeAlloc.h"

#include <jemalloc/jemalloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Common/Assert.h"
#include "Common/Memory/MemTracker.h"

// jemalloc's compiled-in options: four arenas whatever the processor count.
const char* malloc_conf = "narenas:4";

namespace Orvo {

namespace {

[[noreturn]] void outOfMemory(size_t count, const char* file, int line)
{
    fprintf(stderr, "Orvo Memory: out of memory: %zu bytes requested at %s(%d)\n", count,
            file ? file : "(unknown source)", line);
    abort();
}

// Room for the caller's bytes and the tag, refusing sizes that would wrap around.
inline size_t taggedSize(size_t count, const char* file, int line)
{
    if (count > SIZE_MAX - sizeof(kGuardTag))
        outOfMemory(count, file, line);
    return count + sizeof(kGuardTag);
}

inline void checkOverflowAlloc(void* ptr, size_t usable)
{
    uint32_t tag = kGuardTag;
    memcpy(static_cast<char*>(ptr) + usable - sizeof(tag), &tag, sizeof(tag));
}

void* allocTagged(size_t count, int flags, const char* file, int line, const char* func)
{
    size_t size = taggedSize(count, file, line);
    void* p = mallocx(size, flags);
    if (p == nullptr)
        outOfMemory(count, file, line);
    checkOverflowAlloc(p, nallocx(size, flags));
    MemTracker::get()->_recordAlloc(p, count, file, static_cast<size_t>(line), func);
    return p;
}

// Checks the tag, forgets the block and returns it to jemalloc.
void releaseTagged(void* ptr)
{
    size_t usable = sallocx(ptr, 0);
    checkOverflowFree(ptr, usable);
    MemTracker::get()->_recordFree(ptr);
    sdallocx(ptr, usable, 0);
}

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

}  // namespace

void checkOverflowFree(void* ptr, size_t usable)
{
    uint32_t tag;
    memcpy(&tag, static_cast<char*>(ptr) + usable - sizeof(tag), sizeof(tag));
    ASSERT(tag == 0x20170719);
}

void* JeAllocImpl::allocBytes(size_t count, const char* file, int line, const char* func)
{
    return allocTagged(count, 0, file, line, func);
}

void* JeAllocImpl::allocBytesAligned(size_t align, size_t count, const char* file, int line, const char* func)
{
    return allocTagged(count, MALLOCX_ALIGN(align), file, line, func);
}

void* JeAllocImpl::reallocBytes(void* ptr, size_t count, const char* file, int line, const char* func)
{
    if (ptr == nullptr)
        return count == 0 ? nullptr : allocBytes(count, file, line, func);
    if (count == 0) {
        releaseTagged(ptr);
        return nullptr;
    }
    size_t old = sallocx(ptr, 0) - sizeof(kGuardTag);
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

}  // namespace Orvo
