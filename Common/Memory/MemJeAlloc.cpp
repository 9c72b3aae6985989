#include "Common/Memory/MemJeAlloc.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "Common/Assert.h"
#include "Common/Memory/MemHeap.h"
#include "Common/Memory/MemTracker.h"

#ifndef ORVO_ALLOC_LIBC
// jemalloc's compiled-in options: four arenas whatever the processor count, and four shards of every
// small size class in each arena. Threads that share an arena take their small blocks from slabs of their
// own shard instead of from the same slabs: the tracker writes a block's trailer and its live-map byte
// (one map line describes 1 KiB of heap) at every allocation and release, and blocks of two threads side
// by side would make those lines travel between their cores. Up to sixteen threads have slabs to
// themselves.
const char* malloc_conf = "narenas:4,bin_shards:1-14336:4";
#endif

namespace Orvo {

namespace {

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

namespace {
thread_local int t_fallibleDepth = 0;
}  // namespace

FallibleAllocations::FallibleAllocations() { ++t_fallibleDepth; }
FallibleAllocations::~FallibleAllocations() { --t_fallibleDepth; }

void outOfMemory(size_t count, const char* file, int line)
{
    if (t_fallibleDepth > 0)
        throw std::bad_alloc();
    fprintf(stderr, "Orvo Memory: out of memory: %zu bytes requested at %s(%d)\n", count,
            file ? file : "(unknown source)", line);
    abort();
}

void checkOverflowFree(void* ptr, size_t usable)
{
    uint32_t tag;
    memcpy(&tag, static_cast<char*>(ptr) + usable - sizeof(tag), sizeof(tag));
    ASSERT(tag == 0x20170719);
}

// Allocation and release run in the tracker, whose record shares the block's trailer with the tag.

void* JeAllocImpl::allocBytes(size_t count, const char* file, int line, const char* func)
{
    return MemTracker::_allocate(count, 0, file, static_cast<size_t>(line), func);
}

void* JeAllocImpl::allocBytesAligned(size_t align, size_t count, const char* file, int line, const char* func)
{
    return MemTracker::_allocate(count, align, file, static_cast<size_t>(line), func);
}

void* JeAllocImpl::tryAllocBytes(size_t count, const char* file, int line, const char* func)
{
    return MemTracker::_tryAllocate(count, 0, file, static_cast<size_t>(line), func);
}

void* JeAllocImpl::tryAllocExact(size_t count, const char* file, int line, const char* func)
{
    return MemTracker::_tryAllocateExact(count, file, static_cast<size_t>(line), func);
}

namespace {

// Moves the block to a new one of `count` bytes; null (and `ptr` untouched) when `moved` is null.
void* moveBlock(void* ptr, void* moved, size_t count)
{
    if (moved == nullptr)
        return nullptr;
    size_t old = MemTracker::_liveCapacity(ptr);
    memcpy(moved, ptr, count < old ? count : old);
    MemTracker::_release(ptr);
    return moved;
}

}  // namespace

void* JeAllocImpl::reallocBytes(void* ptr, size_t count, const char* file, int line, const char* func)
{
    if (ptr == nullptr)
        return count == 0 ? nullptr : allocBytes(count, file, line, func);
    if (count == 0) {
        MemTracker::_release(ptr);
        return nullptr;
    }
    return moveBlock(ptr, allocBytes(count, file, line, func), count);
}

void* JeAllocImpl::tryReallocBytes(void* ptr, size_t count, const char* file, int line, const char* func)
{
    if (ptr == nullptr)
        return count == 0 ? nullptr : tryAllocBytes(count, file, line, func);
    if (count == 0) {
        MemTracker::_release(ptr);
        return nullptr;
    }
    return moveBlock(ptr, tryAllocBytes(count, file, line, func), count);
}

void JeAllocImpl::deallocBytes(void* ptr)
{
    if (ptr != nullptr)
        MemTracker::_release(ptr);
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
