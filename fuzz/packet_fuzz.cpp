// The packet codec's unpack, as a script runs it: the input is a factory choice, a format string (up to
// its first NUL) and the packet's bytes. Every item kind is read, string buffers come from the thread's
// factory, and what unpacks without a table or string buffer must pack back into the same bytes.
#include <string.h>

#include "Common/LWorldPacket.h"
#include "Common/Tls.h"
#include "fuzz/FuzzScript.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The string-buffer factories a thread may install: a proper one, one that returns a plain string, one
// that raises, or none.
const char* const kFactories[] = {
    "return function() return stdstring.new() end",
    "return function() return 'not a buffer' end",
    "return function() error('factory down') end",
};

const char kDriver[] = R"(
local p, format = ...
local before = p:rpos()
local results = table.pack(pcall(p.unpack, p, format))
if not results[1] then
  assert(p:rpos() == before, "a failed unpack moved the read position")
  return
end
if format:find("[tMS]") then return end
local again = WorldPacket.new(p:getOpcode())
again:pack(format, table.unpack(results, 2, results.n))
local read = p:str():sub(before + 1, p:rpos())
assert(again:str() == read, "unpacked values pack into other bytes")
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t factory = input.byte() % 4;
    const std::string rest = input.rest();
    const size_t formatEnd = rest.find('\0');
    if (formatEnd == std::string::npos)
        return 0;
    const std::string format = rest.substr(0, formatEnd);
    const std::string bytes = rest.substr(formatEnd + 1);

    lua_State* L = fuzz::openScriptState();
    fuzz::requireModule(L, "WorldPacket");
    fuzz::requireModule(L, "stdstring");
    static int32_t factoryIndex = -1;
    if (factory < 3) {
        luaL_dostring(L, kFactories[factory]);
        factoryIndex = luaL_ref(L, LUA_REGISTRYINDEX);
        sTLS.SetThreadGetLuaStringFuncIndex(&factoryIndex);
    }
    if (luaL_loadstring(L, kDriver) != LUA_OK)
        fuzz::fail(__FILE__, __LINE__, lua_tostring(L, -1));
    WorldPacket* packet = ONEW WorldPacket(7);
    packet->append(bytes.data(), bytes.size());
    WorldPacket::push_gc(L, packet);
    lua_pushlstring(L, format.data(), format.size());
    if (lua_pcall(L, 2, 0, 0) != LUA_OK)
        fuzz::fail(__FILE__, __LINE__, lua_tostring(L, -1));
    fuzz::closeScriptState(L);
    return 0;
}
