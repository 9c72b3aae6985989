/*
 * Provides the Lua module "arena": openWorldModule places luaopen_arena in package.preload, so
 * require("arena") builds the table of C functions on first use. Each function reaches the running
 * world through World::current(), so the module works only on the world thread between Start and
 * Stop. send gathers its target ids into a static buffer before handing them to FanOut; tick_stats
 * turns a TickStats summary into a table and may reset it; db and items expose the world's
 * database connection and item templates.
 */
#include "examples/arena/server/WorldModule.h"

#include "Common/Database/Database.h"
#include "Common/Database/LQueryResult.h"
#include "Common/LWorldPacket.h"
#include "Common/Network/SocketMsg.h"
#include "Common/NGLog.h"
#include "examples/arena/server/ArenaSocket.h"
#include "examples/arena/server/World.h"

namespace {

// Item template fields in items.dbc (tools/MakeItems.cpp writes them).
enum ItemField { kItemId, kItemName, kItemDamage, kItemRange, kItemCooldownMs, kItemFieldCount };

// Connection ids of one send, gathered before anything is sent.
const size_t kMaxTargets = 65536;
// One buffer shared by every call, which the world thread alone makes; ids past kMaxTargets are
// dropped.
uint32_t g_targets[kMaxTargets];

int arena_send(lua_State* L)
{
    WorldPacket* packet = WorldPacket::check(L, 1);
    luaL_argcheck(L, packet != nullptr, 1, "world packet expected");
    int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i)
        luaL_argcheck(L, lua_isinteger(L, i) || lua_istable(L, i), i, "connection id or array of ids expected");

    // An oversized payload is refused with an error line and a result of 0 rather than a Lua
    // error.
    if (packet->size() > SocketMsg::kMaxClientFrameSize - 2) {
        sLog.Error("arena.send", "payload of %zu bytes is over a client frame's limit", packet->size());
        lua_pushinteger(L, 0);
        return 1;
    }
    size_t count = 0;
    // Integers and arrays may mix in any order: send(p, 5, {7, 9}) targets 5, 7 and 9.
    for (int i = 2; i <= top && count < kMaxTargets; ++i) {
        if (lua_isinteger(L, i)) {
            g_targets[count++] = static_cast<uint32_t>(lua_tointeger(L, i));
            continue;
        }
        lua_Unsigned length = lua_rawlen(L, i);
        // Array elements are read by raw index up to the raw length, without metamethods.
        for (lua_Unsigned k = 1; k <= length && count < kMaxTargets; ++k) {
            lua_rawgeti(L, i, static_cast<lua_Integer>(k));
            g_targets[count++] = static_cast<uint32_t>(lua_tointeger(L, -1));
            lua_pop(L, 1);
        }
    }
    lua_pushinteger(L, static_cast<lua_Integer>(World::current()->FanOut(*packet, g_targets, count)));
    return 1;
}

int arena_disconnect(lua_State* L)
{
    lua_Integer id = luaL_checkinteger(L, 1);
    // An unknown or already closed id is ignored.
    if (ArenaSocket* socket = World::current()->Connection(static_cast<uint32_t>(id)))
        socket->Disconnect();
    return 0;
}

int arena_log(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const char* text = luaL_checkstring(L, 2);
    lua_pushboolean(L, World::current()->Log(name, text));
    return 1;
}

int arena_tick_stats(lua_State* L)
{
    bool reset = lua_toboolean(L, 1);
    World* world = World::current();
    TickStats::Summary summary = world->Stats().Summarise();
    lua_createtable(L, 0, 6);
    const struct { const char* name; double value; } fields[] = {
        {"hz", summary.hz}, {"p50_ms", summary.p50Ms}, {"p99_ms", summary.p99Ms}, {"max_ms", summary.maxMs},
        {"cpu_p50_ms", summary.cpuP50Ms}, {"cpu_p99_ms", summary.cpuP99Ms}, {"cpu_s", summary.cpuSeconds}, {"peak_rss_mb", summary.peakRssMb},
    };
    for (const auto& field : fields) {
        lua_pushnumber(L, field.value);
        lua_setfield(L, -2, field.name);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(summary.ticks));
    lua_setfield(L, -2, "ticks");
    lua_pushinteger(L, static_cast<lua_Integer>(world->LogsDropped()));
    lua_setfield(L, -2, "logs_dropped");
    // Reset after the summary, so the returned table covers the period that just ended.
    if (reset)
        world->Stats().Reset(MonotonicUs());
    return 1;
}

int arena_now_ms(lua_State* L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(MonotonicUs() / 1000u));
    return 1;
}

int arena_db(lua_State* L)
{
    // The box needs its kind's metatable, which the module "db" registers.
    luaL_requiref(L, "db", luaopen_db, 0);
    lua_pop(L, 1);
    Database* database = World::current()->GetDatabase();
    // Null once Stop has closed the connection; the script gets nil.
    if (database == nullptr)
        lua_pushnil(L);
    else
        Database::push(L, database);
    return 1;
}

int arena_items(lua_State* L)
{
    DBCFile& items = World::current()->Items();
    uint32_t count = items.getRecordCount();
    lua_createtable(L, static_cast<int>(count), 0);
    // A file with too few fields yields an empty table rather than reading fields it lacks.
    if (items.getFieldCount() < kItemFieldCount)
        return 1;
    for (uint32_t i = 0; i < count; ++i) {
        DBCFile::Record record = items.getRecord(i);
        lua_createtable(L, 0, 5);
        lua_pushinteger(L, record.getUInt(kItemId));
        lua_setfield(L, -2, "id");
        lua_pushstring(L, record.getString(kItemName));
        lua_setfield(L, -2, "name");
        lua_pushinteger(L, record.getInt(kItemDamage));
        lua_setfield(L, -2, "damage");
        lua_pushnumber(L, record.getFloat(kItemRange));
        lua_setfield(L, -2, "range");
        lua_pushinteger(L, record.getUInt(kItemCooldownMs));
        lua_setfield(L, -2, "cooldown_ms");
        // Lua arrays start at 1: record 0 goes to index 1.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    return 1;
}

int luaopen_arena(lua_State* L)
{
    static const luaL_Reg functions[] = {
        {"send", arena_send},   {"disconnect", arena_disconnect}, {"log", arena_log},
        {"tick_stats", arena_tick_stats}, {"now_ms", arena_now_ms}, {"db", arena_db},
        {"items", arena_items}, {nullptr, nullptr},
    };
    luaL_newlib(L, functions);
    return 1;
}

}  // namespace

void openWorldModule(lua_State* L)
{
    // Gets or creates the preload table in the registry; the pop leaves the caller's stack
    // unchanged.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, luaopen_arena);
    lua_setfield(L, -2, "arena");
    lua_pop(L, 1);
}
