#pragma once
// The world: one Lua state run by one thread at a fixed tick rate. Each tick it drains the Inbox
// (frames and connection events from the socket worker), hands each packet to the world script, runs
// the script's tick, services the log client, and records how long the tick took.
//
// The script (scripts/world.lua) returns a table of handlers:
//   on_start(config)                       once, before the first tick
//   on_connect(conn)                       a connection was accepted
//   on_login(conn, user_id, name, admin)   its login token verified
//   on_packet(conn, opcode, packet)        a client packet (light userdata, valid during the call)
//   on_close(conn)                         the connection is gone
//   on_tick(dt_ms, unixtime)               once per tick, after the packets
//   on_shutdown()                          once, at the stop: save everything
// and reaches the server through the module "arena" (WorldModule.cpp). A handler that raises is
// reported with its traceback; the world goes on.
//
// Threads: everything here runs on the world thread, except what the connections do through the
// Inbox. Connections are known by id; the world keeps the pointer from kConnected to kClosed, which
// the socket garbage collector's delay keeps valid for a while after that.

#include <stdint.h>

#include <atomic>

#include <lua.hpp>

#include "Common/Database/dbcfile.h"
#include "Common/Memory/MemSTLAlloc.h"
#include "examples/arena/server/Inbox.h"
#include "examples/arena/server/TickStats.h"
#include "tools/logsend/Sender.h"

class ArenaSocket;
class Database;

struct WorldSettings {
    String dataDirectory;     // world.lua and the other scripts, items.dbc
    int tickHz = 20;
    uint32_t compressAbove = 1024;  // payload bytes from which server frames are compressed
    int npcs = 200;
    int worldSize = 400;      // metres, square
    int cellSize = 25;        // metres: a player sees its cell and the eight around it
    int loginTimeoutMs = 10000;
    int idleTimeoutMs = 30000;
    int saveIntervalSeconds = 60;
};

class World {
public:
    // The world takes the database connection: it is its only user, and the connection, once pushed
    // into the Lua state, must be closed before the state is.
    World(Inbox& inbox, Database* database, Sender* logClient);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Creates the Lua state, opens the library's modules and "arena", runs world.lua and its
    // on_start. False after an error line.
    bool Start(const WorldSettings& settings);
    // Ticks until `stopping` is set.
    void Run(const std::atomic<bool>& stopping);
    // Runs on_shutdown, drains the Inbox a last time, closes the database connection, then the state.
    void Stop();

    // ---- for the module "arena" ----
    static World* current() { return s_current; }
    ArenaSocket* Connection(uint32_t id);
    // Sends one message to every connection in `ids`: one shared frame for the plain sessions, one
    // per encrypted session. Returns how many connections it went to.
    size_t FanOut(const WorldPacket& packet, const uint32_t* ids, size_t count);
    // A log datagram "0<name>|<text>" to the log center; false when it cannot be queued.
    bool Log(const char* name, const char* text);
    TickStats& Stats() { return m_stats; }
    Database* GetDatabase() { return m_database; }
    DBCFile& Items() { return m_items; }
    const WorldSettings& Settings() const { return m_settings; }
    uint64_t LogsDropped() const { return m_logsDropped; }

private:
    bool callHandler(int handler, int nargs);
    void drainInbox();
    void handle(InboundPacket* packet);

    enum Handler { kOnStart, kOnConnect, kOnLogin, kOnPacket, kOnClose, kOnTick, kOnShutdown, kHandlerCount };

    static World* s_current;

    Inbox& m_inbox;
    Database* m_database;
    Sender* m_logClient;  // null: logs are dropped
    lua_State* m_lua;
    int m_handlers[kHandlerCount];
    WorldSettings m_settings;
    DBCFile m_items;
    TickStats m_stats;
    Orvo::unordered_map<uint32_t, ArenaSocket*>::type m_connections;
    uint64_t m_logsDropped;
};
