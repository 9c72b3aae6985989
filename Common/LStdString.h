#pragma once
// The string buffer: a growable byte string (NUL bytes allowed) that scripts and native code share.
// Scripts build long texts or binary payloads in it piece by piece and receive big strings from
// packets and database calls in it without making a script string of them.
//
// In scripts a buffer is always a box of kind "cstdstring" (see LuaHelper.h), owned by the script:
// its "__gc" deletes the object. Native code that pushes a buffer hands it over the same way.
// A buffer is used by one thread at a time; it takes no lock.
//
// The module "stdstring": new() or the module table called as a function makes a buffer; the methods
// are assign, append, appendNumber, appendUInt64, replace, c_str, size, capacity, clear, clearMemory.

#include <stddef.h>

#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

// A view of bytes owned elsewhere, valid while their owner is unchanged.
struct LuaString {
    const char* str;
    size_t len;
};

class StdString;
LUA_KIND(StdString, "cstdstring");

class StdString : public String,
                  public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy>,
                  public LuaBox<StdString> {
public:
    StdString() {}

    size_t Size() const { return size(); }
    // Room for `total` bytes without ending the process: false, nothing changed, when the heap cannot
    // serve it. Script methods call it before they grow a buffer, since the sizes come from scripts.
    bool TryReserve(size_t total);
    // Empties the buffer and gives its storage back.
    void ClearMemory() { String().swap(*this); }

    void Assign(LuaString text) { assign(text.str, text.len); }
    void Append(LuaString text) { append(text.str, text.len); }
    // The text "%.20g" of the value.
    void AppendNumber(double value);
    // Replaces `count` bytes from `pos` (cut at the end) by `text` up to its first NUL. False, and
    // nothing changed, when pos lies beyond the end.
    bool Replace(unsigned int pos, unsigned int count, const char* text);
    LuaString C_str() const { return LuaString{data(), size()}; }
};

extern "C" int luaopen_stdstring(lua_State* L);
