#include "Common/Database/Database.h"

#include "Common/Threading/Mutex.h"

namespace {

// One per open state that received a connection box, kept in the state's registry (a full userdata,
// Lua's memory). Linked into the list of open states once it is registered; its "__gc", which only
// lua_close runs because the registry holds it, unlinks it.
struct StateMarker {
    lua_State* main;  // the state's main thread
    StateMarker* prev;
    StateMarker* next;
    bool linked;
};

const char kMarkerMetatable[] = "__cdb_state_mt";
const char kMarkerKey = 0;  // its address keys the marker in the registry

Mutex g_statesLock;
StateMarker* g_states = nullptr;  // guarded by g_statesLock

int markerGc(lua_State* L)
{
    StateMarker* marker = static_cast<StateMarker*>(lua_touserdata(L, 1));
    if (marker == nullptr || !marker->linked)
        return 0;
    Guard<Mutex> guard(g_statesLock);
    if (marker->prev != nullptr)
        marker->prev->next = marker->next;
    else
        g_states = marker->next;
    if (marker->next != nullptr)
        marker->next->prev = marker->prev;
    marker->linked = false;
    return 0;
}

// Puts the state of L on the list of open states, once.
void noteState(lua_State* L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kMarkerKey) != LUA_TNIL) {
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    StateMarker* marker = static_cast<StateMarker*>(lua_newuserdata(L, sizeof(StateMarker)));
    *marker = StateMarker{nullptr, nullptr, nullptr, false};
    if (luaL_newmetatable(L, kMarkerMetatable)) {
        lua_pushcfunction(L, markerGc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    marker->main = lua_tothread(L, -1);
    lua_pop(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kMarkerKey);
    // Registered: from here on only lua_close finalizes it.
    Guard<Mutex> guard(g_statesLock);
    marker->next = g_states;
    if (g_states != nullptr)
        g_states->prev = marker;
    g_states = marker;
    marker->linked = true;
}

}  // namespace

Database::~Database()
{
    Guard<Mutex> guard(g_statesLock);
    for (StateMarker* marker = g_states; marker != nullptr; marker = marker->next)
        detach(marker->main, this);
}

void Database::push(lua_State* L, Database* db)
{
    if (db != nullptr)
        noteState(L);
    LuaBox<Database>::push(L, db);
}
