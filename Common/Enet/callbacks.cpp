#include "Common/Enet/callbacks.h"

#include <stdlib.h>

#include "Common/Memory/MemJeAlloc.h"

namespace {

// The hooks a caller registered. Only no_memory is ever called; malloc and free are kept for the
// contract's sake.
ENetCallbacks callbacks = {malloc, free, abort};

}  // namespace

extern "C" {

int enet_initialize_with_callbacks(ENetVersion version, const ENetCallbacks* inits)
{
    if (version < ENET_VERSION_CREATE(1, 3, 0))
        return -1;
    if (inits->malloc != nullptr || inits->free != nullptr) {
        if (inits->malloc == nullptr || inits->free == nullptr)
            return -1;
        callbacks.malloc = inits->malloc;
        callbacks.free = inits->free;
    }
    if (inits->no_memory != nullptr)
        callbacks.no_memory = inits->no_memory;
    return enet_initialize();
}

void* enet_malloc(size_t size)
{
    void* memory = Orvo::JeAllocImpl::allocBytes(size, __FILE__, __LINE__, "enet_malloc");
    if (memory == nullptr)
        callbacks.no_memory();
    return memory;
}

void enet_free(void* memory)
{
    Orvo::JeAllocImpl::deallocBytes(memory);
}

}  // extern "C"
