#include "tools/luahost/Modules.h"

// Every script module of the library, one line each: LUAHOST_MODULE(name) declares
// extern "C" int luaopen_<name>(lua_State*) and preloads it as require("<name>").
#define LUAHOST_MODULES(LUAHOST_MODULE) \
    LUAHOST_MODULE(WorldPacket)         \
    LUAHOST_MODULE(stdstring)           \
    LUAHOST_MODULE(skiplist_int_int)    \
    LUAHOST_MODULE(skiplist_int_str)

#define LUAHOST_DECLARE(name) extern "C" int luaopen_##name(lua_State* L);
LUAHOST_MODULES(LUAHOST_DECLARE)
#undef LUAHOST_DECLARE

#define LUAHOST_ENTRY(name) {#name, luaopen_##name},
const LuaHostModule kLuaHostModules[] = {LUAHOST_MODULES(LUAHOST_ENTRY)};
#undef LUAHOST_ENTRY

const size_t kLuaHostModuleCount = sizeof(kLuaHostModules) / sizeof(kLuaHostModules[0]);
