// SocketMsg factories at 64 B, 1 KiB and 64 KiB against the least a framed copy costs (malloc, a header,
// memcpy) and against the same on the tagged allocator that every message comes from; the same at 64 B
// with 256 frames in flight (each step releases the oldest and makes a new one); one 1 KiB message
// fanned out to 1000 queues (a reference each) against a framed copy per queue.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "Common/Memory/MemJeAlloc.h"
#include "Common/Network/SocketMsg.h"
#include "Common/Threading/MpscQueue.h"

namespace {

struct PlainFrame {
    PlainFrame* next;
    int size;
    char bytes[1];
};

// The frame written into a block from `allocate`.
template <class Allocate>
PlainFrame* writeFrame(Allocate allocate, uint16_t opcode, const void* data, uint32_t length)
{
    PlainFrame* frame = static_cast<PlainFrame*>(allocate(offsetof(PlainFrame, bytes) + length + 6));
    const uint32_t size = length + 2;
    frame->bytes[0] = static_cast<char>(size >> 24);
    frame->bytes[1] = static_cast<char>(size >> 16);
    frame->bytes[2] = static_cast<char>(size >> 8);
    frame->bytes[3] = static_cast<char>(size);
    frame->bytes[4] = static_cast<char>(opcode);
    frame->bytes[5] = static_cast<char>(opcode >> 8);
    memcpy(frame->bytes + 6, data, length);
    frame->size = static_cast<int>(length + 6);
    return frame;
}

PlainFrame* plainFrame(uint16_t opcode, const void* data, uint32_t length)
{
    return writeFrame(malloc, opcode, data, length);
}

void BM_SocketMsgCreate(benchmark::State& state)
{
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    for (auto _ : state) {
        SocketMsg* msg = SocketMsg::Create(0x0102, payload.data(), static_cast<uint32_t>(payload.size()));
        benchmark::DoNotOptimize(msg->getData());
        msg->releaseRef();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_MallocHeaderMemcpy(benchmark::State& state)
{
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    for (auto _ : state) {
        PlainFrame* frame = plainFrame(0x0102, payload.data(), static_cast<uint32_t>(payload.size()));
        benchmark::DoNotOptimize(frame->bytes);
        free(frame);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The same with the tagged allocator every message must come from: what SocketMsg adds beyond it.
void BM_TaggedAllocHeaderMemcpy(benchmark::State& state)
{
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    auto tagged = [](size_t size) { return OALLOC(size); };
    for (auto _ : state) {
        PlainFrame* frame = writeFrame(tagged, 0x0102, payload.data(), static_cast<uint32_t>(payload.size()));
        benchmark::DoNotOptimize(frame->bytes);
        OFREE(frame);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

const size_t kInFlight = 256;

void BM_SocketMsgInFlight(benchmark::State& state)
{
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    std::vector<SocketMsg*> frames(kInFlight);
    for (SocketMsg*& msg : frames)
        msg = SocketMsg::Create(0x0102, payload.data(), static_cast<uint32_t>(payload.size()));
    size_t at = 0;
    for (auto _ : state) {
        frames[at]->releaseRef();
        frames[at] = SocketMsg::Create(0x0102, payload.data(), static_cast<uint32_t>(payload.size()));
        benchmark::DoNotOptimize(frames[at]->getData());
        at = (at + 1) % kInFlight;
    }
    for (SocketMsg* msg : frames)
        msg->releaseRef();
}

void BM_MallocFrameInFlight(benchmark::State& state)
{
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    std::vector<PlainFrame*> frames(kInFlight);
    for (PlainFrame*& frame : frames)
        frame = plainFrame(0x0102, payload.data(), static_cast<uint32_t>(payload.size()));
    size_t at = 0;
    for (auto _ : state) {
        free(frames[at]);
        frames[at] = plainFrame(0x0102, payload.data(), static_cast<uint32_t>(payload.size()));
        benchmark::DoNotOptimize(frames[at]->bytes);
        at = (at + 1) % kInFlight;
    }
    for (PlainFrame* frame : frames)
        free(frame);
}

const size_t kQueues = 1000;

// One message, its count set once for every queue before it is shared, a queue entry per connection; the
// writers then release it.
void BM_FanOutShared(benchmark::State& state)
{
    std::vector<MpscQueue<SocketMsg, 1024>*> queues;
    for (size_t i = 0; i < kQueues; ++i)
        queues.push_back(new MpscQueue<SocketMsg, 1024>());
    const std::string payload(1024, 'f');
    for (auto _ : state) {
        SocketMsg* msg = SocketMsg::Create(0x0102, payload.data(), 1024);
        msg->setRef(static_cast<int>(kQueues));
        for (auto* queue : queues)
            queue->Push(msg);
        for (auto* queue : queues)
            queue->Pop()->releaseRef();
    }
    for (auto* queue : queues)
        delete queue;
}

// A message of its own per connection, as the system would copy it.
void BM_FanOutMessagePerQueue(benchmark::State& state)
{
    std::vector<MpscQueue<SocketMsg, 1024>*> queues;
    for (size_t i = 0; i < kQueues; ++i)
        queues.push_back(new MpscQueue<SocketMsg, 1024>());
    const std::string payload(1024, 'f');
    for (auto _ : state) {
        for (auto* queue : queues)
            queue->Push(SocketMsg::Create(0x0102, payload.data(), 1024));
        for (auto* queue : queues)
            queue->Pop()->releaseRef();
    }
    for (auto* queue : queues)
        delete queue;
}

// A framed copy per connection from the C library's malloc.
void BM_FanOutCopies(benchmark::State& state)
{
    std::vector<MpscQueue<PlainFrame, 1024>*> queues;
    for (size_t i = 0; i < kQueues; ++i)
        queues.push_back(new MpscQueue<PlainFrame, 1024>());
    const std::string payload(1024, 'f');
    for (auto _ : state) {
        for (auto* queue : queues)
            queue->Push(plainFrame(0x0102, payload.data(), 1024));
        for (auto* queue : queues)
            free(queue->Pop());
    }
    for (auto* queue : queues)
        delete queue;
}

}  // namespace

BENCHMARK(BM_SocketMsgCreate)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_MallocHeaderMemcpy)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_TaggedAllocHeaderMemcpy)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SocketMsgInFlight)->Arg(64);
BENCHMARK(BM_MallocFrameInFlight)->Arg(64);
BENCHMARK(BM_FanOutShared);
BENCHMARK(BM_FanOutMessagePerQueue);
BENCHMARK(BM_FanOutCopies);
