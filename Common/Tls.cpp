/*
 * Reads and writes the two integer slots of TLS: one through a pointer the caller owns, the other
 * stored in the pointer's own bits.
 */
#include "Common/Tls.h"

int32_t TLS::GetThreadLuaStringFuncIndex() const
{
    const int32_t* index = static_cast<const int32_t*>(m_luaStringFuncIndex.Get());
    return index != nullptr ? *index : -1;
}

void TLS::SetLuaCallDepth(int32_t depth)
{
    m_luaCallDepth.Set(reinterpret_cast<void*>(static_cast<intptr_t>(depth)));
}

int32_t TLS::GetLuaCallDepth() const
{
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(m_luaCallDepth.Get()));
}
