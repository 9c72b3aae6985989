/*
 * Answers whether an opcode is in noneNetIdOps, using a byte table indexed by opcode that is built
 * once from the list.
 */
#include "Common/OpcodesFilter.h"

#include <algorithm>

#include "Common/Util.h"

// 82 is listed twice; the table does not mind.
const uint16_t noneNetIdOps[] = {
    1,   2,   3,   4,   5,   7,   8,   10,  11,  82,  82,  83,  84,  85,  86,  87,  88,
    98,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 113, 114, 115, 116,
    117, 118, 119, 120, 121, 122, 123, 124, 125, 131, 132, 133, 135, 136, 137,
};
const size_t noneNetIdOpsCount = sizeof(noneNetIdOps) / sizeof(noneNetIdOps[0]);

namespace {

ByteVector buildNoneNetIdTable()
{
    // The table is sized by the largest listed opcode, so the list must not be empty.
    const uint16_t largest = *std::max_element(noneNetIdOps, noneNetIdOps + noneNetIdOpsCount);
    ByteVector table(static_cast<size_t>(largest) + 1, 0);
    for (size_t i = 0; i < noneNetIdOpsCount; ++i)
        table[noneNetIdOps[i]] = 1;
    return table;
}

}  // namespace

bool noneNetId(uint16_t opcode)
{
    static const ByteVector table = buildNoneNetIdTable();
    // Opcodes past the table's end are never listed, so the bounds check answers false for them
    // without indexing.
    return opcode < table.size() && table[opcode] == 1;
}
