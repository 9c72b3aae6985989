#pragma once
// The opcodes whose frames carry no net id between the servers.
//
// noneNetId answers from a table of (largest listed opcode + 1) bytes built from noneNetIdOps at the
// first call; the build is a function-local static, so concurrent first calls from several threads are
// safe and every later call only reads.

#include <stddef.h>
#include <stdint.h>

extern const uint16_t noneNetIdOps[];
extern const size_t noneNetIdOpsCount;

// True exactly for the listed opcodes; false for every other one, all above the largest included.
bool noneNetId(uint16_t opcode);
