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

// Blocks released by other threads travel home in batches of this many (a batch is 512 bytes).
const unsigned kBatchBlocks = 62;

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
// The number of slots, alone on its cache line: a release from another thread reads it, only a new slot
// writes it.
struct alignas(64) SlotCountLine {
    std::atomic<uint32_t> value;
};
SlotCountLine g_slotCount;
pthread_mutex_t g_slotLock = PTHREAD_MUTEX_INITIALIZER;
Slot* g_orphans = nullptr;  // under g_slotLock
pthread_key_t g_exitKey;
pthread_once_t g_exitKeyOnce = PTHREAD_ONCE_INIT;

// A batch being filled for one allocating thread.
struct Outgoing {
    uint32_t owner;
    Batch* batch;
};

// Blocks of the smallest size classes that the thread released, or that came home from other threads,
// kept for its next requests of the class: they are free in the live map like any released block, and a
// thread takes one with a few instructions where the heap's own thread cache takes some thirty each way.
// Each thread keeps at most kFreeBlocks of each class (up to 512 bytes, at most 56 KiB in all) and
// returns them to the heap when it exits. Only classed blocks come here: on the C library heap, none.
const unsigned kCachedClasses = 16;
const unsigned kFreeBlocks = 16;

struct FreeBlocks {
    uint32_t count;
    void* blocks[kFreeBlocks];
};

// The cache of class `sizeClass` (1 to kCachedClasses), or null.
template <typename State>
inline FreeBlocks* freeBlocksOf(State& state, unsigned sizeClass)
{
    return sizeClass - 1 < kCachedClasses ? &state.freeBlocks[sizeClass - 1] : nullptr;
}

// A block now free in the map (of class `sizeClass`, `usable` bytes): into the thread's cache while it
// has room, else back to the heap.
template <typename State>
inline void keepOrRelease(State& state, void* ptr, unsigned sizeClass, size_t usable)
{
    FreeBlocks* cache = freeBlocksOf(state, sizeClass);
    if (cache != nullptr && cache->count < kFreeBlocks)
        cache->blocks[cache->count++] = ptr;
    else
        heap::release(ptr, usable);
}

// The inbox of a thread without a slot: never empty, so that the fast paths' one test of the inbox sends
// such a thread to take a slot. Nothing is ever taken from it.
Batch g_noSlotBatch;
std::atomic<Batch*> g_noSlotInbox(&g_noSlotBatch);

// Everything a thread uses on the fast path. Trivial on purpose: a thread-local without constructor or
// destructor, initialised with constants, is reached without a first-use check. The library is linked
// into programs only (never into a shared object: the link would refuse it), so the thread-local sits at
// an offset from the thread pointer that the linker fixes, and no register has to keep it. The site
// caches' counters are the slot's: cleared whenever the thread takes a slot.
struct ThreadState {
    Slot* slot;
    std::atomic<Batch*>* inbox;  // slot->inbox, or g_noSlotInbox while the thread has no slot
    uint32_t slotIndex;          // slot->index
    unsigned nextEvict;
    Outgoing out[4];
    sites::SiteCache sites;
    FreeBlocks freeBlocks[kCachedClasses];  // by size class - 1
};
thread_local ThreadState t_state __attribute__((tls_model("local-exec"))) = {nullptr, &g_noSlotInbox, 0, 0,
                                                                                {}, {}, {}};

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

// The usable size of the block at `ptr` whose cell holds `byte`: its class's, or the heap's answer for a
// block whose class has no fixed size.
inline size_t usableOf(void* ptr, uint8_t byte)
{
    unsigned sizeClass = livemap::sizeClass(byte);
    size_t usable = sizeClass != 0 ? heap::classUsable(sizeClass) : 0;
    return usable != 0 ? usable : heap::usableSize(ptr);
}

// Exact-class blocks (MemHeap.h) have no trailer: the map keeps their site and owner (livemap::storeRecord),
// and their size is their class's. Site ids stay below 2^22 (siteCount's limit), slot indexes below 2^16.
const unsigned kSiteBits = 22;
const uint64_t kSiteMask = (uint64_t(1) << kSiteBits) - 1;
static_assert(uint64_t(kSiteChunks) * kSiteChunkCounts <= (uint64_t(1) << kSiteBits), "site ids fit the map record");
static_assert(kSiteBits + 16 <= livemap::kRecordBits, "site and slot fit the map record");

inline bool isExact(unsigned sizeClass)
{
    return sizeClass >= heap::kFirstExactClass;
}

inline uint64_t exactRecord(uint32_t site, uint32_t owner)
{
    return site | uint64_t(owner) << kSiteBits;
}

// The record of the block at `ptr` whose start cell `cell` holds `byte` (live or claimed).
inline BlockRecord recordOf(void* ptr, const Cell* cell, uint8_t byte)
{
    unsigned sizeClass = livemap::sizeClass(byte);
    if (!isExact(sizeClass))
        return readRecord(ptr, usableOf(ptr, byte));
    uint64_t record = livemap::loadRecord(cell);
    return BlockRecord{static_cast<uint32_t>(usableOf(ptr, byte)), static_cast<uint32_t>(record & kSiteMask),
                       static_cast<uint32_t>(record >> kSiteBits)};
}

// Marks the block whose start cell `cell` holds `byte` free, its record cells with it.
inline void freeCell(Cell* cell, uint8_t byte)
{
    if (isExact(livemap::sizeClass(byte)))
        livemap::clearRecord(cell);
    cell->store(livemap::kFree, std::memory_order_relaxed);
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
    Cell* cell = livemap::findStart(ptr);
    uint8_t byte = cell != nullptr ? cell->load(std::memory_order_relaxed) : livemap::kFree;
    if (!livemap::startsAt(byte, livemap::kClaimed, ptr))
        notLive();
    freeCell(cell, byte);
    keepOrRelease(t_state, ptr, heap::plainClassOf(livemap::sizeClass(byte)), usableOf(ptr, byte));
}

// Takes in what other threads sent home to `slot`: by its owner, or under g_slotLock while it has none.
void drain(Slot* slot)
{
    Batch* batch = slot->inbox.exchange(nullptr, std::memory_order_seq_cst);
    while (batch != nullptr) {
        // The releasing threads wrote these cells last: ask for all their lines first, so that the
        // transfers overlap instead of following one another.
        for (uint32_t i = 0; i < batch->count; ++i)
            if (Cell* cell = livemap::findStart(batch->blocks[i]))
                __builtin_prefetch(cell, 1);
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
        out->batch = static_cast<Batch*>(malloc(sizeof(Batch)));
        if (out->batch == nullptr)
            trackerFailure("out of memory");
        out->batch->count = 0;
    }
    out->batch->blocks[out->batch->count++] = ptr;
    if (out->batch->count == kBatchBlocks) {
        sendBatch(owner, out->batch);
        out->batch = nullptr;
    }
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
    // Last, as the blocks taken in above may have joined them.
    for (unsigned i = 0; i < kCachedClasses; ++i) {
        FreeBlocks& cache = state.freeBlocks[i];
        while (cache.count != 0)
            heap::release(cache.blocks[--cache.count], heap::classUsable(i + 1));
    }
    state.slot = nullptr;
    state.inbox = &g_noSlotInbox;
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
        uint32_t index = g_slotCount.value.load(std::memory_order_relaxed);
        if (index >= kMaxSlots)
            trackerFailure("too many threads");
        void* memory = nullptr;
        if (posix_memalign(&memory, alignof(Slot), sizeof(Slot)) != 0)
            trackerFailure("out of memory");
        memset(memory, 0, sizeof(Slot));
        slot = static_cast<Slot*>(memory);
        slot->index = index;
        g_slots[index].store(slot, std::memory_order_release);
        g_slotCount.value.store(index + 1, std::memory_order_release);
    }
    slot->owned.store(true, std::memory_order_seq_cst);
    pthread_mutex_unlock(&g_slotLock);
    // Counters cached for an earlier slot of this thread belong to that slot.
    memset(static_cast<void*>(&t_state.sites), 0, sizeof(t_state.sites));
    t_state.slot = slot;
    t_state.inbox = &slot->inbox;
    t_state.slotIndex = slot->index;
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
    return __builtin_expect(state.inbox->load(std::memory_order_relaxed) == nullptr, 1);
}

template <typename Visit>
void forEachSlot(Visit visit)
{
    uint32_t count = g_slotCount.value.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i)
        visit(*g_slots[i].load(std::memory_order_acquire));
}

// The heap handed out `ptr` while the map still holds a block there (whose start cell is `cell`).
[[noreturn]] void doubleAllocation(void* ptr, const Cell* cell)
{
    // The earlier block's record, unless the new block's use has overwritten it.
    const char* file = nullptr;
    const char* function = nullptr;
    uint32_t line = 0;
    uint8_t byte = cell->load(std::memory_order_relaxed);
    // A cell without a state is inside an exact block's record: the heap gave out memory inside it.
    bool started = (byte & livemap::kStateMask) != 0;
    bool intact = started && isExact(livemap::sizeClass(byte));
    if (started && !intact) {
        uint32_t tag;
        memcpy(&tag, static_cast<char*>(ptr) + usableOf(ptr, byte) - sizeof(tag), sizeof(tag));
        intact = tag == kGuardTag;
    }
    BlockRecord record = intact ? recordOf(ptr, cell, byte) : BlockRecord{0, sites::count(), 0};
    if (record.site < sites::count()) {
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

// What a request that the heap cannot serve returns: null for the non-aborting form; the aborting form
// ends the process with the site's location.
template <bool orNull>
__attribute__((noinline, cold)) char* failed(size_t count, const sites::SiteCache::Entry& site)
{
    if (!orNull)
        outOfMemory(count, site.file, static_cast<int>(site.line));
    return nullptr;
}

// Writes the trailer of the block `p` of `usable` bytes, live in the map, for `count` bytes at `site`, and
// counts it.
inline char* record(char* p, size_t usable, size_t count, const sites::SiteCache::Entry& site)
{
    // The record and the tag as two words built in registers (BlockRecord's layout: bytes, site, owner).
    static_assert(offsetof(BlockRecord, site) == 4 && offsetof(BlockRecord, owner) == 8 &&
                      MemTracker::kTrailerSize == 16,
                  "trailer layout");
    uint32_t bytes = static_cast<uint32_t>(count);
    uint64_t words[2] = {bytes | uint64_t(site.id) << 32, t_state.slotIndex | uint64_t(kGuardTag) << 32};
    memcpy(p + usable - MemTracker::kTrailerSize, words, sizeof(words));
    add(*site.counter, blockDelta(bytes));
    return p;
}

// Records the block `p` (fit `fit`) for `count` bytes at `site` in the map, its trailer and the site's
// counter; fails (and `p` goes back to the heap) when the map has no room for it.
template <bool orNull>
__attribute__((always_inline)) inline char* track(char* p, heap::Fit fit, size_t count,
                                                  const sites::SiteCache::Entry& site)
{
    Cell* cell = livemap::cellFor(p);
    if (__builtin_expect(cell == nullptr, 0)) {
        // No room in the address space to track the block: the request fails like the heap's own.
        heap::release(p, fit.usable);
        return failed<orNull>(count, site);
    }
    if (__builtin_expect(cell->load(std::memory_order_relaxed) != livemap::kFree, 0))
        doubleAllocation(p, cell);
    cell->store(livemap::liveByte(p, fit.sizeClass), std::memory_order_relaxed);
    return record(p, fit.usable, count, site);
}

// The allocations that the fast path leaves: aligned, larger than the fit table (or the table not filled
// yet), or too large for a trailer.
template <bool orNull>
__attribute__((noinline)) char* allocateOther(size_t count, size_t align, const sites::SiteCache::Entry& site)
{
    if (count > SIZE_MAX - MemTracker::kTrailerSize)
        return failed<orNull>(count, site);
    size_t size = count + MemTracker::kTrailerSize;
    char* p;
    heap::Fit fit;
    if (align == 0) {
        p = static_cast<char*>(heap::alloc(size));
        if (p == nullptr)
            return failed<orNull>(count, site);
        fit = heap::fitOf(p, size);
    } else {
        p = static_cast<char*>(heap::allocAligned(align, size));
        if (p == nullptr)
            return failed<orNull>(count, site);
        fit = heap::Fit{heap::usableSize(p), 0};
    }
    return track<orNull>(p, fit, count, site);
}

// The heap's block `p` for `count` bytes and the trailer, tracked; for what the fast path leaves (no leaf
// of the map there yet).
template <bool orNull>
__attribute__((noinline)) char* trackOther(char* p, size_t count, const sites::SiteCache::Entry& site)
{
    return track<orNull>(p, heap::fitOf(p, count + MemTracker::kTrailerSize), count, site);
}

// track() for the fast paths, with its rare turn (a leaf of the map to make) taken off them, so that
// nothing needs to live across it.
template <bool orNull>
__attribute__((always_inline)) inline char* trackNew(char* p, heap::Fit fit, size_t count,
                                                     const sites::SiteCache::Entry& site)
{
    Cell* cell = livemap::findStart(p);
    if (__builtin_expect(cell == nullptr, 0))
        return trackOther<orNull>(p, count, site);
    if (__builtin_expect(cell->load(std::memory_order_relaxed) != livemap::kFree, 0))
        doubleAllocation(p, cell);
    cell->store(livemap::liveByte(p, fit.sizeClass), std::memory_order_relaxed);
    return record(p, fit.usable, count, site);
}

// The fast path's block from the heap, when the thread's cache has none of the class (the fit table is
// filled): apart, so that the fast path itself calls nothing and saves no register.
template <bool orNull>
__attribute__((noinline)) char* allocateFromHeap(size_t count, const sites::SiteCache::Entry& site)
{
    char* p = static_cast<char*>(heap::alloc(count + MemTracker::kTrailerSize));
    if (__builtin_expect(p == nullptr, 0))
        return failed<orNull>(count, site);
    heap::Fit fit;
    heap::fitFromTable(count + MemTracker::kTrailerSize, &fit);
    return trackNew<orNull>(p, fit, count, site);
}

template <bool orNull>
char* allocateAfterSetUp(size_t count, size_t align, const char* file, uint32_t line, const char* func);

// A tracked block of `count` bytes (aligned to `align`, 0 for the heap's own alignment) for the site
// (file, line, func); when the heap cannot serve it, nothing is recorded and the request fails (null,
// or the end of the process). This path calls nothing that returns, so that it saves no register: the
// block comes from the thread's cache or, through allocateFromHeap, from the heap, and whatever is
// missing (a slot, the site's entry, the fit table) is set up off it.
template <bool orNull>
__attribute__((always_inline)) inline char* allocate(size_t count, size_t align, const char* file, uint32_t line,
                                                     const char* func)
{
    ThreadState& state = t_state;
    if (!slotReady(state))
        return allocateAfterSetUp<orNull>(count, align, file, line, func);
    const sites::SiteCache::Entry* entry = state.sites.cached(file, line, func);
    if (__builtin_expect(entry == nullptr || entry->counter == nullptr, 0))
        return allocateAfterSetUp<orNull>(count, align, file, line, func);
    const sites::SiteCache::Entry& site = *entry;
    if (__builtin_expect(align != 0 || count > heap::kFitTableMax - MemTracker::kTrailerSize, 0))
        return allocateOther<orNull>(count, align, site);
    heap::Fit fit;
    if (__builtin_expect(!heap::fitFromTable(count + MemTracker::kTrailerSize, &fit), 0))
        return allocateOther<orNull>(count, align, site);
    FreeBlocks* cache = freeBlocksOf(state, fit.sizeClass);
    if (cache == nullptr || cache->count == 0)
        return allocateFromHeap<orNull>(count, site);
    return trackNew<orNull>(static_cast<char*>(cache->blocks[--cache->count]), fit, count, site);
}

// Gives the thread its slot (and takes in its inbox) and the site its entry and counter.
sites::SiteCache::Entry& setUpSite(ThreadState& state, const char* file, uint32_t line, const char* func)
{
    if (!slotReady(state))
        setUpSlot(state);
    sites::SiteCache::Entry& entry = state.sites.entryOf(file, line, func);
    if (entry.counter == nullptr)
        entry.counter = siteCount(state.slot, entry.id);
    return entry;
}

// Sets up what the fast path found missing, and starts again.
template <bool orNull>
__attribute__((noinline)) char* allocateAfterSetUp(size_t count, size_t align, const char* file, uint32_t line,
                                                   const char* func)
{
    setUpSite(t_state, file, line, func);
    return allocate<orNull>(count, align, file, line, func);
}

// A block of exactly `count` bytes for a caller that fills it to the last byte: when `count` is the size of
// an exact class, the block fills that class and its record goes to the map; otherwise, and for a block too
// near the end of a map leaf to keep its record there, a tagged block.
template <bool orNull>
__attribute__((noinline)) char* allocateExact(size_t count, const char* file, uint32_t line, const char* func)
{
    heap::Fit fit = {0, 0};
    unsigned exact = 0;
    if (count - 1 < heap::kFitTableMax) {
        fit = heap::fitOf(nullptr, count);
        exact = fit.usable == count ? heap::exactClassOf(fit.sizeClass) : 0;
    } else if (heap::fitsLargeExactly(count)) {
        exact = heap::kLargeExactClass;
    }
    if (exact == 0)
        return allocate<orNull>(count, 0, file, line, func);
    ThreadState& state = t_state;
    sites::SiteCache::Entry& site = setUpSite(state, file, line, func);
    FreeBlocks* cache = freeBlocksOf(state, fit.sizeClass);
    char* p = static_cast<char*>(cache != nullptr && cache->count != 0 ? cache->blocks[--cache->count]
                                                                        : heap::alloc(count));
    if (p == nullptr)
        return failed<orNull>(count, site);
    Cell* cell = livemap::cellFor(p);
    if (__builtin_expect(cell == nullptr || !livemap::recordFits(p), 0)) {
        heap::release(p, count);
        return cell == nullptr ? failed<orNull>(count, site) : allocate<orNull>(count, 0, file, line, func);
    }
    if (__builtin_expect(cell->load(std::memory_order_relaxed) != livemap::kFree, 0))
        doubleAllocation(p, cell);
    livemap::storeRecord(cell, exactRecord(site.id, state.slotIndex));
    cell->store(livemap::liveByte(p, exact), std::memory_order_relaxed);
    add(*site.counter, blockDelta(static_cast<uint32_t>(count)));
    return p;
}

// The release path's failures. They end the process, but are declared as returning (and kept from the
// compiler's analysis, which would find out) so that their calls are jumps and the common path saves no
// registers for them.
__attribute__((noipa, cold)) void releaseNotLive()
{
    notLive();
}

__attribute__((noipa, cold)) void releaseTagDamaged(void* ptr, size_t usable)
{
    checkOverflowFree(ptr, usable);
    abort();
}

__attribute__((noipa, cold)) void releaseRecordDamaged()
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

// Release of another thread's block (or of a block whose owner field an overrun changed): claimed in the
// map (a second release fails right here), counted by this thread, then sent home.
__attribute__((noinline)) void releaseRemote(void* ptr, Cell* cell, uint64_t recordWord, uint32_t owner)
{
    if (owner >= g_slotCount.value.load(std::memory_order_relaxed))
        recordDamaged();
    uint8_t live = cell->load(std::memory_order_relaxed);
    if (!livemap::startsAt(live, livemap::kLive, ptr))
        notLive();
    ThreadState& state = t_state;
    SiteCount* count = siteCount(state.slot, static_cast<uint32_t>(recordWord >> 32));
    add(*count, uint64_t(0) - blockDelta(static_cast<uint32_t>(recordWord)));
    if (!cell->compare_exchange_strong(live, livemap::claimedByte(live), std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
        notLive();
    sendHome(state, owner, ptr);
}

// Releases the live block at `ptr` of `usable` bytes whose cell is `cell`. Every way out is a tail call,
// so that the common path saves no registers.
__attribute__((always_inline)) inline void releaseLive(void* ptr, Cell* cell, unsigned sizeClass, size_t usable)
{
    // The record and the tag as two words (BlockRecord's layout: bytes, site, owner; then the tag).
    uint64_t words[2];
    memcpy(words, recordAt(ptr, usable), sizeof(words));
    uint32_t bytes = static_cast<uint32_t>(words[0]);
    uint32_t site = static_cast<uint32_t>(words[0] >> 32);
    uint32_t owner = static_cast<uint32_t>(words[1]);
    if (__builtin_expect(static_cast<uint32_t>(words[1] >> 32) != kGuardTag, 0))
        return releaseTagDamaged(ptr, usable);
    // An overrun that stopped short of the tag may still have hit the record in front of it. (The owner is
    // checked on the way to another thread: this thread's own index is a slot.)
    if (__builtin_expect(bytes > usable - MemTracker::kTrailerSize || site >= sites::count(), 0))
        return releaseRecordDamaged();
    ThreadState& state = t_state;
    if (!slotReady(state))
        return releaseAfterSetUp(ptr);
    if (owner != state.slotIndex)
        return releaseRemote(ptr, cell, words[0], owner);
    SiteCount* chunk = state.slot->siteCounts[site >> kSiteChunkShift].load(std::memory_order_relaxed);
    if (__builtin_expect(chunk == nullptr, 0))
        return releaseAfterCounter(ptr, site);
    add(chunk[site & (kSiteChunkCounts - 1)], uint64_t(0) - blockDelta(bytes));
    cell->store(livemap::kFree, std::memory_order_relaxed);
    return keepOrRelease(state, ptr, sizeClass, usable);
}

// Releases the live exact-class block at `ptr`, as releaseLive does a tagged one.
void releaseExact(void* ptr, Cell* cell, unsigned sizeClass)
{
    uint8_t byte = cell->load(std::memory_order_relaxed);
    BlockRecord record = recordOf(ptr, cell, byte);
    ThreadState& state = t_state;
    if (!slotReady(state))
        return releaseAfterSetUp(ptr);
    if (record.owner != state.slotIndex)
        return releaseRemote(ptr, cell, record.bytes | uint64_t(record.site) << 32, record.owner);
    add(*siteCount(state.slot, record.site), uint64_t(0) - blockDelta(record.bytes));
    livemap::clearRecord(cell);
    cell->store(livemap::kFree, std::memory_order_relaxed);
    keepOrRelease(state, ptr, heap::plainClassOf(sizeClass), usableOf(ptr, byte));
}

// A live block that the fast path leaves: one whose size class the map does not hold (large blocks, the
// C library heap), or an exact-class block.
__attribute__((noinline)) void releaseOther(void* ptr, Cell* cell, unsigned sizeClass)
{
    if (sizeClass == 0)
        return releaseLive(ptr, cell, 0, heap::usableSize(ptr));
    releaseExact(ptr, cell, sizeClass);
}

}  // namespace

void* MemTracker::_allocate(size_t count, size_t align, const char* file, size_t ln, const char* func)
{
    return allocate<false>(count, align, file, static_cast<uint32_t>(ln), func);
}

void* MemTracker::_tryAllocate(size_t count, size_t align, const char* file, size_t ln, const char* func)
{
    return allocate<true>(count, align, file, static_cast<uint32_t>(ln), func);
}

void* MemTracker::_tryAllocateExact(size_t count, const char* file, size_t ln, const char* func)
{
    return allocateExact<true>(count, file, static_cast<uint32_t>(ln), func);
}

void MemTracker::_release(void* ptr)
{
    Cell* cell = livemap::findStart(ptr);
    if (__builtin_expect(cell == nullptr, 0))
        return releaseNotLive();
    int sizeClass = livemap::liveClass(cell->load(std::memory_order_relaxed), ptr);
    if (__builtin_expect(sizeClass < 0, 0))
        return releaseNotLive();
    // Class 0 wraps around: one test sends both kinds the fast path leaves away.
    if (__builtin_expect(static_cast<unsigned>(sizeClass) - 1 >= heap::kFirstExactClass - 1, 0))
        return releaseOther(ptr, cell, static_cast<unsigned>(sizeClass));
    releaseLive(ptr, cell, static_cast<unsigned>(sizeClass), heap::classUsable(static_cast<unsigned>(sizeClass)));
}

size_t MemTracker::_liveCapacity(void* ptr)
{
    Cell* cell = livemap::findStart(ptr);
    uint8_t byte = cell != nullptr ? cell->load(std::memory_order_relaxed) : livemap::kFree;
    if (!livemap::startsAt(byte, livemap::kLive, ptr))
        notLive();
    size_t usable = usableOf(ptr, byte);
    return isExact(livemap::sizeClass(byte)) ? usable : usable - kTrailerSize;
}

int MemTracker::_getAllocSize(void* ptr)
{
    Cell* cell = livemap::findStart(ptr);
    uint8_t byte = cell != nullptr ? cell->load(std::memory_order_relaxed) : livemap::kFree;
    if (!livemap::startsAt(byte, livemap::kLive, ptr))
        return -1;
    return static_cast<int>(recordOf(ptr, cell, byte).bytes);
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
        total += recordOf(ptr, &cell, cell.load(std::memory_order_relaxed)).bytes;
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
            uint8_t byte = cell.load(std::memory_order_relaxed);
            BlockRecord record = recordOf(ptr, &cell, byte);
            const sites::Site& site = sites::site(record.site);
            Printf(out, "%s(%u): {%u bytes} functions: %s\n", site.file ? site.file : "(unknown source)",
                   site.line, record.bytes, site.function ? site.function : "");
            freeCell(&cell, byte);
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
