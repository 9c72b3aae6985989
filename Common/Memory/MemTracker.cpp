#include "Common/Memory/MemTracker.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <queue>
#include <string>

#include "Common/Assert.h"
#include "Common/Memory/MemHeap.h"
#include "Common/Memory/MemJeAlloc.h"
#include "Common/Memory/MemLiveMap.h"
#include "Common/Memory/MemSites.h"

namespace Orvo {

namespace {

using livemap::Cell;

// Blocks released by other threads travel home in batches of this many.
const unsigned kBatchBlocks = 30;

struct Batch {
    Batch* next;
    uint32_t count;
    void* blocks[kBatchBlocks];
};

// Live bytes and blocks of one site as seen by one slot: what the slot's thread allocated there minus
// what it released there (which may be negative when its blocks came from other threads). One counter
// holds both, the blocks above bit 40: summed over the slots (modulo 2^64) the two parts come out whole
// as long as a site holds less than 1 TiB in fewer than 2^24 live blocks; the block part only tells
// whether a site has any. The total of live bytes is the byte part of the sum over all sites (below
// 1 TiB as well): no other counter is kept on the way.
typedef std::atomic<uint64_t> SiteCount;
const unsigned kBlockShift = 40;
const uint64_t kByteMask = (uint64_t(1) << kBlockShift) - 1;

const unsigned kSiteChunkShift = 10;
const uint32_t kSiteChunkCounts = 1u << kSiteChunkShift;
const unsigned kSiteChunks = 4096;

// One per thread that allocates or releases; kept for the life of the process and handed to the next new
// thread once its thread exits. The counters are written only by the owning thread (load and store, no
// read-modify-write) and read by anyone.
struct alignas(64) Slot {
    // The line that other threads read and write: the owner only reads it, once per operation.
    std::atomic<Batch*> inbox;  // claimed blocks sent home by other threads
    std::atomic<bool> owned;    // false while no thread owns the slot
    char sharedLine[64 - sizeof(std::atomic<Batch*>) - sizeof(std::atomic<bool>)];
    // The owner's line.
    uint32_t index;
    Slot* nextOrphan;  // under g_slotLock
    std::atomic<SiteCount*> siteCounts[kSiteChunks];
};

const uint32_t kMaxSlots = 1u << 16;
std::atomic<Slot*> g_slots[kMaxSlots];
std::atomic<uint32_t> g_slotCount(0);
pthread_mutex_t g_slotLock = PTHREAD_MUTEX_INITIALIZER;
Slot* g_orphans = nullptr;  // under g_slotLock
pthread_key_t g_exitKey;
pthread_once_t g_exitKeyOnce = PTHREAD_ONCE_INIT;

// A batch being filled for one allocating thread.
struct Outgoing {
    uint32_t owner;
    Batch* batch;
};

// Everything a thread uses on the fast path. Trivial on purpose: a thread-local without constructor or
// destructor is reached without a first-use check.
struct ThreadState {
    Slot* slot;
    SiteCount* noSiteCount;  // the slot's counter of the site without a location, null until first use
    unsigned nextEvict;
    Outgoing out[4];
    sites::SiteCache sites;  // its counters are the slot's: cleared whenever the thread takes a slot
};
thread_local ThreadState t_state;

[[noreturn]] void trackerFailure(const char* what)
{
    fprintf(stderr, "Orvo Memory: allocation tracker: %s\n", what);
    abort();
}

void* cHeapAlloc(size_t bytes)
{
    void* p = calloc(1, bytes);
    if (p == nullptr)
        trackerFailure("out of memory");
    return p;
}

template <typename T>
inline void add(std::atomic<T>& counter, T delta)
{
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// One block of `bytes` in a site counter.
inline uint64_t blockDelta(uint32_t bytes)
{
    return (uint64_t(1) << kBlockShift) + bytes;
}

// The slot's counter of `site`, its chunk made on first use. Run by the slot's owner only.
__attribute__((noinline)) SiteCount* siteCount(Slot* slot, uint32_t site)
{
    if ((site >> kSiteChunkShift) >= kSiteChunks)
        trackerFailure("too many allocation sites");
    SiteCount* chunk = slot->siteCounts[site >> kSiteChunkShift].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        chunk = static_cast<SiteCount*>(cHeapAlloc(kSiteChunkCounts * sizeof(SiteCount)));
        slot->siteCounts[site >> kSiteChunkShift].store(chunk, std::memory_order_release);
    }
    return &chunk[site & (kSiteChunkCounts - 1)];
}

inline char* recordAt(void* ptr, size_t usable)
{
    return static_cast<char*>(ptr) + usable - MemTracker::kTrailerSize;
}

inline BlockRecord readRecord(void* ptr, size_t usable)
{
    BlockRecord record;
    memcpy(&record, recordAt(ptr, usable), sizeof(record));
    return record;
}

// The usable size of the block at `ptr` whose cell holds `byte`.
inline size_t usableOf(void* ptr, uint8_t byte)
{
    unsigned sizeClass = livemap::sizeClass(byte);
    return sizeClass != 0 ? heap::classUsable(sizeClass) : heap::usableSize(ptr);
}

// An address released while not the start of a live block: memory corruption.
[[noreturn]] void notLive()
{
    ASSERT(0);
    abort();
}

// A write running over the end of a block into the tracker's record, short of the guard tag.
[[noreturn]] void recordDamaged()
{
    bool blockRecordIntact = false;
    ASSERT(blockRecordIntact);
    abort();
}

// Returns a claimed block to the heap; anything else in its place is a second release that raced the
// owner's own (the owner freed the block while another thread claimed it). Nothing of the block itself
// is read: the map says all, and the block's lines need not come back to this thread's cache.
void returnHome(void* ptr)
{
    Cell* cell = livemap::find(ptr);
    uint8_t byte = cell != nullptr ? cell->load(std::memory_order_relaxed) : livemap::kFree;
    if (!livemap::startsAt(byte, livemap::kClaimed, ptr))
        notLive();
    cell->store(livemap::kFree, std::memory_order_relaxed);
    heap::release(ptr, usableOf(ptr, byte));
}

// Takes in what other threads sent home to `slot`: by its owner, or under g_slotLock while it has none.
void drain(Slot* slot)
{
    Batch* batch = slot->inbox.exchange(nullptr, std::memory_order_seq_cst);
    while (batch != nullptr) {
        for (uint32_t i = 0; i < batch->count; ++i)
            returnHome(batch->blocks[i]);
        Batch* next = batch->next;
        free(batch);
        batch = next;
    }
}

// Pushes a batch into its slot's inbox. If the owner has exited meanwhile, nobody would take it in: the
// sender does, under the slot lock. (The owner's exit marks the slot before its last drain, and the
// sender looks after its push, so one of them sees the batch.)
void sendBatch(uint32_t owner, Batch* batch)
{
    Slot* slot = g_slots[owner].load(std::memory_order_acquire);
    Batch* head = slot->inbox.load(std::memory_order_relaxed);
    do {
        batch->next = head;
    } while (!slot->inbox.compare_exchange_weak(head, batch, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (!slot->owned.load(std::memory_order_seq_cst)) {
        pthread_mutex_lock(&g_slotLock);
        if (!slot->owned.load(std::memory_order_relaxed))
            drain(slot);
        pthread_mutex_unlock(&g_slotLock);
    }
}

void flushOutgoing(ThreadState& state)
{
    for (Outgoing& out : state.out)
        if (out.batch != nullptr) {
            sendBatch(out.owner, out.batch);
            out.batch = nullptr;
        }
}

// A claimed block of another thread: home in a batch, or straight to the heap when that thread has exited.
void sendHome(ThreadState& state, uint32_t owner, void* ptr)
{
    Slot* slot = g_slots[owner].load(std::memory_order_acquire);
    if (!slot->owned.load(std::memory_order_seq_cst)) {
        pthread_mutex_lock(&g_slotLock);
        bool orphan = !slot->owned.load(std::memory_order_relaxed);
        if (orphan)
            returnHome(ptr);
        pthread_mutex_unlock(&g_slotLock);
        if (orphan)
            return;
    }
    Outgoing* out = nullptr;
    for (Outgoing& o : state.out)
        if (o.batch != nullptr && o.owner == owner) {
            out = &o;
            break;
        }
    if (out == nullptr) {
        for (Outgoing& o : state.out)
            if (o.batch == nullptr) {
                out = &o;
                break;
            }
        if (out == nullptr) {
            out = &state.out[state.nextEvict++ % 4];
            sendBatch(out->owner, out->batch);
        }
        out->owner = owner;
        out->batch = static_cast<Batch*>(cHeapAlloc(sizeof(Batch)));
    }
    out->batch->blocks[out->batch->count++] = ptr;
    if (out->batch->count == kBatchBlocks) {
        sendBatch(owner, out->batch);
        out->batch = nullptr;
    }
}

// Release of another thread's block: claimed in the map (a second release fails right here), then home.
__attribute__((noinline)) void claimAndSendHome(ThreadState& state, Cell* cell, uint8_t live, uint32_t owner,
                                                void* ptr)
{
    if (!cell->compare_exchange_strong(live, livemap::claimedByte(live), std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
        notLive();
    sendHome(state, owner, ptr);
}

// Thread exit: batches on their way go home, the inbox is taken in, and the slot waits for a new thread.
void threadExit(void* arg)
{
    Slot* slot = static_cast<Slot*>(arg);
    ThreadState& state = t_state;
    flushOutgoing(state);
    drain(slot);
    pthread_mutex_lock(&g_slotLock);
    slot->owned.store(false, std::memory_order_seq_cst);
    drain(slot);
    slot->nextOrphan = g_orphans;
    g_orphans = slot;
    pthread_mutex_unlock(&g_slotLock);
    state.slot = nullptr;
}

Slot* attachThread()
{
    pthread_once(&g_exitKeyOnce, [] {
        if (pthread_key_create(&g_exitKey, threadExit) != 0)
            trackerFailure("cannot create its thread key");
    });
    pthread_mutex_lock(&g_slotLock);
    Slot* slot = g_orphans;
    if (slot != nullptr) {
        g_orphans = slot->nextOrphan;
    } else {
        uint32_t index = g_slotCount.load(std::memory_order_relaxed);
        if (index >= kMaxSlots)
            trackerFailure("too many threads");
        void* memory = nullptr;
        if (posix_memalign(&memory, alignof(Slot), sizeof(Slot)) != 0)
            trackerFailure("out of memory");
        memset(memory, 0, sizeof(Slot));
        slot = static_cast<Slot*>(memory);
        slot->index = index;
        g_slots[index].store(slot, std::memory_order_release);
        g_slotCount.store(index + 1, std::memory_order_release);
    }
    slot->owned.store(true, std::memory_order_seq_cst);
    pthread_mutex_unlock(&g_slotLock);
    // Counters cached for an earlier slot of this thread belong to that slot.
    memset(static_cast<void*>(&t_state.sites), 0, sizeof(t_state.sites));
    t_state.noSiteCount = nullptr;
    t_state.slot = slot;
    pthread_setspecific(g_exitKey, slot);
    return slot;
}

// Gives the calling thread a slot when it has none and takes in what other threads sent home.
__attribute__((noinline)) void setUpSlot(ThreadState& state)
{
    Slot* slot = state.slot;
    if (slot == nullptr)
        slot = attachThread();
    if (slot->inbox.load(std::memory_order_relaxed) != nullptr)
        drain(slot);
}

// Whether the calling thread has a slot and nothing waits in its inbox: the fast paths' condition.
inline bool slotReady(ThreadState& state)
{
    Slot* slot = state.slot;
    return __builtin_expect(slot != nullptr && slot->inbox.load(std::memory_order_relaxed) == nullptr, 1);
}

// The calling thread's slot, with what other threads sent home taken in.
inline Slot* ownSlot(ThreadState& state)
{
    if (!slotReady(state))
        setUpSlot(state);
    return state.slot;
}

// The calling thread's counter of the allocating site, and the site's id.
struct SiteRef {
    uint32_t id;
    SiteCount* count;
};

__attribute__((noinline)) SiteCount* cacheSiteCount(ThreadState& state, sites::SiteCache::Entry& entry)
{
    entry.counter = siteCount(state.slot, entry.id);
    return entry.counter;
}

__attribute__((noinline)) SiteCount* cacheNoSiteCount(ThreadState& state)
{
    state.noSiteCount = siteCount(state.slot, sites::kNoSite);
    return state.noSiteCount;
}

inline SiteRef siteOf(ThreadState& state, const char* file, uint32_t line, const char* function)
{
    if (file == nullptr && function == nullptr && line == 0) {  // containers and strings
        SiteCount* count = state.noSiteCount;
        return SiteRef{sites::kNoSite, __builtin_expect(count != nullptr, 1) ? count : cacheNoSiteCount(state)};
    }
    sites::SiteCache::Entry& entry = state.sites.entryOf(file, line, function);
    SiteCount* count = entry.counter;
    return SiteRef{entry.id, __builtin_expect(count != nullptr, 1) ? count : cacheSiteCount(state, entry)};
}

template <typename Visit>
void forEachSlot(Visit visit)
{
    uint32_t count = g_slotCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i)
        visit(*g_slots[i].load(std::memory_order_acquire));
}

[[noreturn]] void doubleAllocation(void* ptr, size_t usable)
{
    // The block still carries its earlier life's record when it has the same size class.
    const char* file = nullptr;
    const char* function = nullptr;
    uint32_t line = 0;
    uint32_t tag;
    memcpy(&tag, static_cast<char*>(ptr) + usable - sizeof(tag), sizeof(tag));
    BlockRecord record = readRecord(ptr, usable);
    if (tag == kGuardTag && record.site < sites::count()) {
        const sites::Site& site = sites::site(record.site);
        file = site.file;
        function = site.function;
        line = site.line;
    }
    printf("Double allocation with same address: %s, %s, %u\n", file ? file : "(null)",
           function ? function : "(null)", line);
    fflush(stdout);
    ASSERT(0);
    abort();
}

__attribute__((noinline)) char* allocAligned(size_t align, size_t size, heap::Fit* fit)
{
    char* p = static_cast<char*>(heap::allocAligned(align, size));
    if (p != nullptr)
        *fit = heap::Fit{heap::usableSize(p), 0};
    return p;
}

// Cursor of the leak listing; appends never reach the last three bytes and keep the text terminated.
struct AllocListParam {
    char* buf;
    char* last;
};

void VPrintf(AllocListParam& out, const char* format, va_list args)
{
    if (out.buf >= out.last)
        return;
    size_t space = static_cast<size_t>(out.last - out.buf);
    int written = vsnprintf(out.buf, space, format, args);
    if (written < 0)
        return;
    size_t advance = static_cast<size_t>(written);
    if (advance > space - 1)
        advance = space - 1;
    out.buf += advance;
}

void Printf(AllocListParam& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Printf(AllocListParam& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VPrintf(out, format, args);
    va_end(args);
}

struct AllocDumpNode {
    std::string name;
    uint32_t bytes;
    bool operator<(const AllocDumpNode& other) const { return bytes < other.bytes; }
};

// Whether the exit report's allocator statistics go to standard output too; set before exit, read by it.
bool g_statisticsOnConsole = true;

// Built before every other static object so that their constructors and destructors may allocate.
MemTracker g_tracker __attribute__((init_priority(101)));

}  // namespace

MemTracker* MemTracker::get()
{
    return &g_tracker;
}

MemTracker::MemTracker() {}

MemTracker::~MemTracker()
{
    reportLeaks();
}

void MemTracker::setStatisticsOnConsole(bool on)
{
    g_statisticsOnConsole = on;
}

namespace {

// A tracked block, or null when the heap cannot serve the request (nothing is recorded then). The slot
// and the site's counter are found before the heap call, so that few values live across it.
__attribute__((always_inline)) inline char* allocateOrNull(size_t count, size_t align, const char* file, size_t ln,
                                                           const char* func)
{
    if (__builtin_expect(count > SIZE_MAX - MemTracker::kTrailerSize, 0))
        return nullptr;
    ThreadState& state = t_state;
    Slot* slot = ownSlot(state);
    SiteRef site = siteOf(state, file, static_cast<uint32_t>(ln), func);
    size_t size = count + MemTracker::kTrailerSize;
    char* p;
    heap::Fit fit;
    if (__builtin_expect(align == 0, 1)) {
        p = static_cast<char*>(heap::alloc(size));
        if (__builtin_expect(p == nullptr, 0))
            return nullptr;
        fit = heap::fitOf(p, size);
    } else {
        p = allocAligned(align, size, &fit);
        if (p == nullptr)
            return nullptr;
    }
    Cell* cell = livemap::cellFor(p);
    if (__builtin_expect(cell == nullptr, 0)) {
        // No room in the address space to track the block: the request fails like the heap's own.
        heap::release(p, fit.usable);
        return nullptr;
    }
    uint8_t live = livemap::liveByte(p, fit.sizeClass);
    if (__builtin_expect(cell->load(std::memory_order_relaxed) != livemap::kFree, 0))
        doubleAllocation(p, fit.usable);
    if (__builtin_expect(!livemap::startsAt(live, livemap::kLive, p), 0))
        trackerFailure("a heap block that does not start on 16 bytes");
    cell->store(live, std::memory_order_relaxed);
    // The record and the tag as two words built in registers (BlockRecord's layout: bytes, site, owner).
    static_assert(offsetof(BlockRecord, site) == 4 && offsetof(BlockRecord, owner) == 8 &&
                      MemTracker::kTrailerSize == 16,
                  "trailer layout");
    uint32_t bytes = static_cast<uint32_t>(count);
    uint64_t words[2] = {bytes | uint64_t(site.id) << 32, slot->index | uint64_t(kGuardTag) << 32};
    memcpy(p + fit.usable - MemTracker::kTrailerSize, words, sizeof(words));
    add(*site.count, blockDelta(bytes));
    return p;
}

// The release path's failures. They end the process, but are declared as returning so that the compiler
// makes their calls jumps and the common path saves no registers for them.
__attribute__((noinline, cold)) void releaseNotLive()
{
    notLive();
}

__attribute__((noinline, cold)) void releaseTagDamaged(void* ptr, size_t usable)
{
    checkOverflowFree(ptr, usable);
    abort();
}

__attribute__((noinline, cold)) void releaseRecordDamaged()
{
    recordDamaged();
}

// The release paths that the fast one leaves: they set up what is missing and start again.
__attribute__((noinline)) void releaseAfterSetUp(void* ptr)
{
    setUpSlot(t_state);
    MemTracker::_release(ptr);
}

__attribute__((noinline)) void releaseAfterCounter(void* ptr, uint32_t site)
{
    siteCount(t_state.slot, site);
    MemTracker::_release(ptr);
}

// Releases the live block at `ptr` of `usable` bytes whose cell holds `byte`. Every way out is a tail
// call, so that the common path saves no registers.
__attribute__((always_inline)) inline void releaseLive(void* ptr, Cell* cell, uint8_t byte, size_t usable)
{
    const char* trailer = recordAt(ptr, usable);
    BlockRecord record;
    uint32_t tag;
    memcpy(&record.bytes, trailer + offsetof(BlockRecord, bytes), sizeof(record.bytes));
    memcpy(&record.site, trailer + offsetof(BlockRecord, site), sizeof(record.site));
    memcpy(&record.owner, trailer + offsetof(BlockRecord, owner), sizeof(record.owner));
    memcpy(&tag, trailer + sizeof(BlockRecord), sizeof(tag));
    if (__builtin_expect(tag != kGuardTag, 0))
        return releaseTagDamaged(ptr, usable);
    // An overrun that stopped short of the tag may still have hit the record in front of it.
    if (__builtin_expect(record.bytes > usable - MemTracker::kTrailerSize ||
                             record.owner >= g_slotCount.load(std::memory_order_relaxed) ||
                             record.site >= sites::count(),
                         0))
        return releaseRecordDamaged();
    ThreadState& state = t_state;
    if (!slotReady(state))
        return releaseAfterSetUp(ptr);
    Slot* slot = state.slot;
    SiteCount* chunk = slot->siteCounts[record.site >> kSiteChunkShift].load(std::memory_order_relaxed);
    if (__builtin_expect(chunk == nullptr, 0))
        return releaseAfterCounter(ptr, record.site);
    add(chunk[record.site & (kSiteChunkCounts - 1)], uint64_t(0) - blockDelta(record.bytes));
    if (record.owner == slot->index) {
        cell->store(livemap::kFree, std::memory_order_relaxed);
        return heap::release(ptr, usable);
    }
    return claimAndSendHome(state, cell, byte, record.owner, ptr);
}

// A block whose size class the map does not hold (large blocks, the C library heap).
__attribute__((noinline)) void releaseUnclassed(void* ptr, Cell* cell, uint8_t byte)
{
    releaseLive(ptr, cell, byte, heap::usableSize(ptr));
}

}  // namespace

void* MemTracker::_allocate(size_t count, size_t align, const char* file, size_t ln, const char* func)
{
    char* p = allocateOrNull(count, align, file, ln, func);
    if (__builtin_expect(p == nullptr, 0))
        outOfMemory(count, file, static_cast<int>(ln));
    return p;
}

void* MemTracker::_tryAllocate(size_t count, size_t align, const char* file, size_t ln, const char* func)
{
    return allocateOrNull(count, align, file, ln, func);
}

void MemTracker::_release(void* ptr)
{
    Cell* cell = livemap::find(ptr);
    uint8_t byte = cell != nullptr ? cell->load(std::memory_order_relaxed) : livemap::kFree;
    if (__builtin_expect(!livemap::startsAt(byte, livemap::kLive, ptr), 0))
        return releaseNotLive();
    unsigned sizeClass = livemap::sizeClass(byte);
    if (__builtin_expect(sizeClass == 0, 0))
        return releaseUnclassed(ptr, cell, byte);
    releaseLive(ptr, cell, byte, heap::classUsable(sizeClass));
}

size_t MemTracker::_liveUsableSize(void* ptr)
{
    Cell* cell = livemap::find(ptr);
    uint8_t byte = cell != nullptr ? cell->load(std::memory_order_relaxed) : livemap::kFree;
    if (!livemap::startsAt(byte, livemap::kLive, ptr))
        notLive();
    return usableOf(ptr, byte);
}

int MemTracker::_getAllocSize(void* ptr)
{
    Cell* cell = livemap::find(ptr);
    uint8_t byte = cell != nullptr ? cell->load(std::memory_order_relaxed) : livemap::kFree;
    if (!livemap::startsAt(byte, livemap::kLive, ptr))
        return -1;
    return static_cast<int>(readRecord(ptr, usableOf(ptr, byte)).bytes);
}

size_t MemTracker::getTotalMemoryAllocated()
{
    uint64_t sum = 0;
    forEachSlot([&](Slot& slot) {
        for (std::atomic<SiteCount*>& chunk : slot.siteCounts)
            if (SiteCount* counts = chunk.load(std::memory_order_acquire))
                for (uint32_t i = 0; i < kSiteChunkCounts; ++i)
                    sum += counts[i].load(std::memory_order_relaxed);
    });
    return static_cast<size_t>(sum & kByteMask);
}

}  // namespace Orvo

// The allocator statistics text; empty when the heap printed nothing.
static std::string getMemoryStats()
{
    const int size = 30720;
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr)
        return std::string();
    buffer[0] = '\0';
    Orvo::JeAllocImpl::dumpStats(buffer, size);
    std::string text(buffer);
    free(buffer);
    return text;
}

void dumpJeMemoryStats()
{
    std::string text = getMemoryStats();
    if (!text.empty())
        puts(text.c_str());
}

void trimMemoryAlloc()
{
    Orvo::JeAllocImpl::trimAlloc();
}

namespace Orvo {

void MemTracker::dumpMemoryAllocation()
{
    size_t total = getTotalMemoryAllocated();
    std::map<std::string, uint32_t> allocMap;
    for (uint32_t id = 0, count = sites::count(); id < count; ++id) {
        uint64_t sum = 0;
        forEachSlot([&](Slot& slot) {
            SiteCount* chunk = slot.siteCounts[id >> kSiteChunkShift].load(std::memory_order_acquire);
            if (chunk != nullptr)
                sum += chunk[id & (kSiteChunkCounts - 1)].load(std::memory_order_relaxed);
        });
        uint64_t bytes = sum & kByteMask;
        if (sum != 0) {
            const char* file = sites::site(id).file;
            allocMap[file ? file : "null"] += static_cast<uint32_t>(bytes);
        }
    }

    std::priority_queue<AllocDumpNode> heap;
    for (const auto& entry : allocMap)
        heap.push(AllocDumpNode{entry.first, entry.second});

    std::string text = "total memory: " + std::to_string(static_cast<uint32_t>(total)) + "\n";
    uint32_t sum = 0;
    for (; !heap.empty(); heap.pop()) {
        const AllocDumpNode& top = heap.top();
        text += top.name + ":" + std::to_string(top.bytes) + "\n";
        sum += top.bytes;
    }
    text += "calc total memory: " + std::to_string(sum) + "\n";
    std::string stats = getMemoryStats();
    if (!stats.empty())
        text += "\n\n" + stats;
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void MemTracker::reportLeaks()
{
    uint32_t records = 0;
    uint32_t total = 0;
    livemap::forEach(livemap::kLive, [&](void* ptr, Cell& cell) {
        ++records;
        total += readRecord(ptr, usableOf(ptr, cell.load(std::memory_order_relaxed))).bytes;
    });

    const size_t bufferSize = records ? 786432 : 256;
    char* buffer = static_cast<char*>(malloc(bufferSize));
    if (buffer == nullptr)
        return;
    buffer[0] = '\0';
    AllocListParam out = {buffer, buffer + bufferSize - 3};
    if (records == 0) {
        Printf(out, "Orvo Memory: No memory leaks.\n");
    } else {
        Printf(out,
               "Orvo Memory: Detected memory leaks !!!\nOrvo Memory: (%u) Allocation(s) with total %u bytes.\n"
               "Orvo Memory: Dumping allocations ->\n",
               records, total);
        livemap::forEach(livemap::kLive, [&](void* ptr, Cell& cell) {
            BlockRecord record = readRecord(ptr, usableOf(ptr, cell.load(std::memory_order_relaxed)));
            const sites::Site& site = sites::site(record.site);
            Printf(out, "%s(%u): {%u bytes} functions: %s\n", site.file ? site.file : "(unknown source)",
                   site.line, record.bytes, site.function ? site.function : "");
            cell.store(livemap::kFree, std::memory_order_relaxed);
        });
        forEachSlot([](Slot& slot) {
            for (std::atomic<SiteCount*>& chunk : slot.siteCounts)
                if (SiteCount* counts = chunk.load(std::memory_order_relaxed))
                    memset(static_cast<void*>(counts), 0, kSiteChunkCounts * sizeof(SiteCount));
        });
    }

    std::string stats = getMemoryStats();
    if (FILE* log = fopen("MemoryLeaks.log", "w")) {
        fputs(buffer, log);
        if (!stats.empty())
            fprintf(log, "\n\n%s", stats.c_str());
        fclose(log);
    }
    fputs(buffer, stdout);
    if (g_statisticsOnConsole && !stats.empty())
        printf("\n\n%s", stats.c_str());
    fflush(stdout);
    free(buffer);
}

}  // namespace Orvo
