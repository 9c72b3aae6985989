#pragma once
// ENet's allocation hook: every host, peer, packet and protocol command ENet creates comes from the
// tagged allocator, so ENet's memory is guarded and tracked like the rest of the system (the tracker
// shows it under the site "enet_malloc").
//
// ENet is Debian's shared libenet. Inside the library every allocation calls enet_malloc/enet_free
// through the procedure linkage table, so the definitions below, once they are part of a program, take
// the place of libenet's own for ENet's internal calls too. They live in libcommon.a, and the linker
// takes an archive member only when the program refers to one of its symbols: a program that uses ENet
// therefore starts it with enet_initialize_with_callbacks(ENET_VERSION, &callbacks), defined here,
// which links the hook in and then calls enet_initialize(). A program that only called
// enet_initialize() would silently keep libenet's own hook, on the C library heap.
//
// enet_initialize_with_callbacks keeps ENet's contract: a version below 1.3.0 or a malloc hook without
// its free hook (or the reverse) gives -1; a given pair is stored; a given no_memory hook replaces the
// default (abort); then it returns enet_initialize()'s result. The stored malloc/free pair is never
// called: ENet's allocations always go to the tagged allocator.
//
// Threads: enet_malloc and enet_free may be called from any thread. Initialise once, before any thread
// uses ENet.

#include <enet/enet.h>

// The three functions are declared by <enet/enet.h> with ENet's signatures:
//   void* enet_malloc(size_t size);   a tagged, tracked block; no_memory is called on a null result
//   void  enet_free(void* memory);    releases a block of enet_malloc; null is ignored
//   int   enet_initialize_with_callbacks(ENetVersion version, const ENetCallbacks* inits);
