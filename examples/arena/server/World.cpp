/*
 * Runs the world script on one thread. Start opens items.dbc, builds the Lua state, registers it
 * with the behaviour trees and this thread's TLS slots, loads world.lua under a traceback handler
 * and keeps each handler function as a registry reference, then calls on_start with a config
 * table. Run ticks: drain the Inbox into handlers, call on_tick, service the log client, record
 * timing, sleep until the next slot. Stop undoes Start in reverse, closing the database before the
 * state. The module "arena" reaches this object through s_current, which is set only between Start
 * and Stop.
 */
#include "examples/arena/server/World.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "Common/BehaviorTree/BevTask.h"
#include "Common/Database/Database.h"
#include "Common/LStdString.h"
#include "Common/LuaHelper.h"
#include "Common/LuaModules.h"
#include "Common/NGLog.h"
#include "Common/Network/SocketMsg.h"
#include "Common/Tls.h"
#include "examples/arena/server/ArenaSocket.h"
#include "examples/arena/server/WorldModule.h"

// A single static: a second World started would replace the first for every arena function.
World* World::s_current = nullptr;

namespace {

// Indexed by enum Handler, so the seven names must stay in its order.
const char* const kHandlerNames[] = {"on_start", "on_connect", "on_login", "on_packet",
                                     "on_close", "on_tick",    "on_shutdown"};

// The registry index of this thread's string factory; -1: packets read strings as Lua strings.
int32_t g_noStringFactory = -1;

}  // namespace

World::World(Inbox& inbox, Database* database, Sender* logClient)
    : m_inbox(inbox), m_database(database), m_logClient(logClient), m_lua(nullptr), m_logsDropped(0)
{
    // LUA_NOREF marks "not taken yet": callHandler refuses such a handler, and Stop's luaL_unref
    // of it does nothing.
    for (int& handler : m_handlers)
        handler = LUA_NOREF;
}

World::~World()
{
    if (m_lua != nullptr)
        Stop();
    // Stop deletes and nulls m_database, so this frees it only when Start never created a state.
    delete m_database;
}

bool World::Start(const WorldSettings& settings)
{
    m_settings = settings;
    // The item file is checked first, so a missing one fails before any Lua state exists.
    String items = settings.dataDirectory + "/items.dbc";
    if (!m_items.open(items.c_str())) {
        sLog.Error("World", "cannot read the item templates %s", items.c_str());
        return false;
    }
    m_lua = luaL_newstate();
    if (m_lua == nullptr) {
        sLog.Error("World", "cannot create the Lua state");
        return false;
    }
    // Set before world.lua runs, since its top level and on_start may already call arena
    // functions.
    s_current = this;
    lua_State* L = m_lua;
    luaL_openlibs(L);
    // The one script state of the behaviour trees and state machines, and this thread's slots.
    BevTask::setLuaState(L);
    sTLS.SetThreadLuaState(L);
    sTLS.SetThreadGetLuaStringFuncIndex(&g_noStringFactory);
    preloadLuaModules(L);
    openWorldModule(L);

    // package.path = <data>/?.lua, so that the world's scripts require each other.
    lua_getglobal(L, "package");
    lua_pushfstring(L, "%s/?.lua", settings.dataDirectory.c_str());
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);

    String script = settings.dataDirectory + "/world.lua";
    // The traceback sits below the chunk, so lua_pcall's handler index -2 names it; on failure the
    // message is left at -1.
    lua_pushcfunction(L, LuaHelper::traceback);
    if (luaL_loadfile(L, script.c_str()) != LUA_OK || lua_pcall(L, 0, 1, -2) != LUA_OK) {
        sLog.Error("World", "%s", lua_tostring(L, -1));
        lua_settop(L, 0);
        return false;
    }
    if (!lua_istable(L, -1)) {
        sLog.Error("World", "%s returns no table of handlers", script.c_str());
        lua_settop(L, 0);
        return false;
    }
    for (int i = 0; i < kHandlerCount; ++i) {
        lua_getfield(L, -1, kHandlerNames[i]);
        if (!lua_isfunction(L, -1)) {
            sLog.Error("World", "%s has no function %s", script.c_str(), kHandlerNames[i]);
            lua_settop(L, 0);
            return false;
        }
        // luaL_ref pops the function, leaving the handler table at -1 for the next lookup.
        m_handlers[i] = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    lua_settop(L, 0);

    // Left on the stack as on_start's one argument.
    lua_createtable(L, 0, 8);
    const struct { const char* name; int value; } fields[] = {
        {"tick_hz", settings.tickHz},         {"npcs", settings.npcs},
        {"world_size", settings.worldSize},   {"cell_size", settings.cellSize},
        {"login_timeout_ms", settings.loginTimeoutMs}, {"idle_timeout_ms", settings.idleTimeoutMs},
        {"save_interval_s", settings.saveIntervalSeconds},
    };
    for (const auto& field : fields) {
        lua_pushinteger(L, field.value);
        lua_setfield(L, -2, field.name);
    }
    return callHandler(kOnStart, 1);
}

bool World::callHandler(int handler, int nargs)
{
    lua_State* L = m_lua;
    // Arguments are popped so a refused call leaves the stack as it was.
    if (m_handlers[handler] == LUA_NOREF) {  // a start that failed before the handlers were taken
        lua_pop(L, nargs);
        return false;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_handlers[handler]);
    // Moves the function under its already-pushed arguments: [dt, time] becomes [f, dt, time].
    lua_insert(L, -(nargs + 1));
    if (!LuaHelper::luaCall(L, nargs, 0)) {
        sLog.Error("World", "%s failed", kHandlerNames[handler]);
        return false;
    }
    return true;
}

void World::Run(const std::atomic<bool>& stopping)
{
    // 20 Hz gives 50,000 µs.
    const uint64_t period = 1000000u / static_cast<uint64_t>(m_settings.tickHz);
    uint64_t last = MonotonicUs();
    uint64_t next = last;
    m_stats.Reset(last);
    while (!stopping.load()) {
        uint64_t start = MonotonicUs();
        uint64_t cpuStart = ThreadCpuUs();
        UNIXTIME = time(nullptr);
        drainInbox();
        // Milliseconds since the previous tick's start; the first tick gets about 0.
        lua_pushinteger(m_lua, static_cast<lua_Integer>((start - last) / 1000u));
        lua_pushinteger(m_lua, static_cast<lua_Integer>(UNIXTIME.load()));
        callHandler(kOnTick, 2);
        if (m_logClient != nullptr && !m_logClient->Service(0)) {
            sLog.Warning("World", "the log center went away; logs are dropped from now on");
            // From here Log counts every message as dropped.
            m_logClient = nullptr;
        }
        last = start;
        uint64_t end = MonotonicUs();
        m_stats.Add(start, end - start, ThreadCpuUs() - cpuStart);
        // A late tick starts the next one at once, without trying to catch up the missed ones.
        next = next + period > end ? next + period : end;
        if (next > end)
            usleep(static_cast<useconds_t>(next - end));
    }
}

void World::Stop()
{
    // Saving comes first, in one pass; the connection events still queued then only end sessions.
    callHandler(kOnShutdown, 0);
    // Connection events still queued reach on_close after the save.
    drainInbox();
    // The database must go before lua_close, since it was pushed into the state.
    delete m_database;
    m_database = nullptr;
    for (int& handler : m_handlers) {
        luaL_unref(m_lua, LUA_REGISTRYINDEX, handler);
        handler = LUA_NOREF;
    }
    // Cleared before lua_close so nothing on this thread keeps the freed state.
    sTLS.SetThreadGetLuaStringFuncIndex(nullptr);
    sTLS.SetThreadLuaState(nullptr);
    lua_close(m_lua);
    BevTask::setLuaState(nullptr);
    m_lua = nullptr;
    s_current = nullptr;
}

void World::drainInbox()
{
    while (InboundPacket* packet = m_inbox.Pop()) {
        handle(packet);
        // Each popped packet is owned here and freed after its handler returns.
        delete packet;
    }
}

void World::handle(InboundPacket* packet)
{
    // kConnected carries the socket because the map does not know the id yet; other events look it
    // up, and an unknown id skips PacketHandled.
    if (ArenaSocket* socket = packet->GetOpcode() == kConnected ? packet->socket : Connection(packet->connection))
        socket->PacketHandled();
    lua_State* L = m_lua;
    // The connection id is every handler's first argument; each case pushes the rest, hence 4 for
    // on_login and 3 for on_packet.
    lua_pushinteger(L, packet->connection);
    switch (packet->GetOpcode()) {
    case kConnected:
        // Entered before on_connect so that handler can already send to it.
        m_connections[packet->connection] = packet->socket;
        callHandler(kOnConnect, 1);
        break;
    case kLoggedIn: {
        uint64_t userId = packet->read<uint64_t>();
        uint16_t nameLength = packet->read<uint16_t>();
        const uint8_t* name = packet->contents() + packet->rpos();
        packet->rpos(packet->rpos() + nameLength);
        uint8_t admin = packet->contents()[packet->rpos() + 1];
        lua_pushinteger(L, static_cast<lua_Integer>(userId));
        lua_pushlstring(L, reinterpret_cast<const char*>(name), nameLength);
        lua_pushboolean(L, admin != 0);
        callHandler(kOnLogin, 4);
        break;
    }
    case kClosed:
        // Erased after on_close, so the handler can still reach the connection.
        callHandler(kOnClose, 1);
        m_connections.erase(packet->connection);
        break;
    default:
        lua_pushinteger(L, packet->GetOpcode());
        // Not owned by Lua: the packet is deleted once handle returns, so the script must not keep
        // it.
        WorldPacket::push_no_gc(L, packet);
        callHandler(kOnPacket, 3);
        break;
    }
}

ArenaSocket* World::Connection(uint32_t id)
{
    auto found = m_connections.find(id);
    return found == m_connections.end() ? nullptr : found->second;
}

size_t World::FanOut(const WorldPacket& packet, const uint32_t* ids, size_t count)
{
    const void* payload = packet.contents();
    uint32_t size = static_cast<uint32_t>(packet.size());
    // Compression follows the payload size alone, the same for every target.
    bool compress = size >= m_settings.compressAbove;
    SocketMsg* shared = nullptr;
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
        ArenaSocket* socket = Connection(ids[i]);
        // Unknown or closed ids are skipped and not counted.
        if (socket == nullptr)
            continue;
        unsigned char* key = socket->SessionKey();
        // An encrypted session needs a frame sealed with its own key; plain sessions share one
        // frame, built only when the first plain target is met: 3 plain and 2 encrypted targets
        // build 3 messages.
        if (key != nullptr) {
            SocketMsg* own = SocketMsg::CreateForClient(packet.GetOpcode(), payload, size, compress, key);
            sent += socket->Send(own) ? 1 : 0;
            own->releaseRef();
            continue;
        }
        if (shared == nullptr)
            shared = SocketMsg::CreateForClient(packet.GetOpcode(), payload, size, compress, nullptr);
        sent += socket->Send(shared) ? 1 : 0;
    }
    if (shared != nullptr)
        shared->releaseRef();
    return sent;
}

bool World::Log(const char* name, const char* text)
{
    if (m_logClient == nullptr) {
        ++m_logsDropped;
        return false;
    }
    String datagram;
    datagram.reserve(strlen(name) + strlen(text) + 2);
    // Reserve covers the "0" prefix and the "|" separator beside the two strings.
    datagram.append("0").append(name).append("|").append(text);
    if (!m_logClient->Send(datagram.data(), datagram.size())) {
        ++m_logsDropped;
        return false;
    }
    return true;
}
