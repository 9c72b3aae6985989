// SocketMsg factories at 64 B, 1 KiB and 64 KiB against the least a framed copy costs (malloc, a header,
// memcpy), and one 1 KiB message fanned out to 1000 queues (a reference each) against a copy per queue.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "Common/Network/SocketMsg.h"
#include "Common/Threading/MpscQueue.h"

namespace {

struct PlainFrame {
    PlainFrame* next;
    int size;
    char bytes[1];
};

PlainFrame* plainFrame(uint16_t opcode, const void* data, uint32_t length)
{
    PlainFrame* frame = static_cast<PlainFrame*>(malloc(offsetof(PlainFrame, bytes) + length + 6));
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

const size_t kQueues = 1000;

// One message, a reference and a queue entry per connection; the writers then release it.
void BM_FanOutShared(benchmark::State& state)
{
    std::vector<MpscQueue<SocketMsg, 1024>*> queues;
    for (size_t i = 0; i < kQueues; ++i)
        queues.push_back(new MpscQueue<SocketMsg, 1024>());
    const std::string payload(1024, 'f');
    for (auto _ : state) {
        SocketMsg* msg = SocketMsg::Create(0x0102, payload.data(), 1024);
        for (auto* queue : queues) {
            msg->addRef();
            queue->Push(msg);
        }
        msg->releaseRef();
        for (auto* queue : queues)
            queue->Pop()->releaseRef();
    }
    for (auto* queue : queues)
        delete queue;
}

// A framed copy per connection.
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
BENCHMARK(BM_FanOutShared);
BENCHMARK(BM_FanOutCopies);
