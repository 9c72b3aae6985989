#pragma once
// A connection to the SQL database as the scripts use it: statements come in string buffers, results
// come back self-contained (QueryResult.h).
//
// A connection is owned by the native side. Scripts see it as a box of kind "cdb" with no "__gc",
// handed to them with Database::push; deleting the connection empties its boxes in every state it
// was pushed into that is still open, so a script that kept one gets a clean error instead of a
// dangling object. A state closed before the connection is simply forgotten: each state that receives
// a connection box keeps a marker in its registry whose finalizer, run by lua_close, takes the state
// off the list of open states. Deleting a connection touches those states: delete it on the thread
// that runs them, outside their own close.
//
// Statements are sent with their length; a statement that holds a NUL byte is refused, so that a
// truncated text can never run in place of the whole one. Settings (password included) come from the
// caller; no operation prints the password.
//
// A connection is used by one thread at a time.

#include <stdint.h>

#include "Common/Database/QueryResult.h"
#include "Common/LStdString.h"
#include "Common/LuaHelper.h"
#include "Common/Memory/MemAllocObj.h"
#include "Common/Memory/MemSTLAlloc.h"

// Where and as whom to connect. A non-empty unixSocket is used instead of host and port.
struct DatabaseSettings {
    String host;
    uint32_t port = 0;
    String unixSocket;
    String user;
    String password;
    String database;
    String characterSet = "utf8mb4";
};

class Database;
LUA_KIND(Database, "cdb");

class Database : public Orvo::AllocatedObject<Orvo::CategorisedAllocPolicy>, public LuaBox<Database> {
public:
    Database() {}
    virtual ~Database();

    // The implementation for a configured type: 1 is MySQL/MariaDB. Any other type prints a banner and
    // ends the process, as a server must not run against a database it cannot speak to.
    static Database* CreateDatabaseInterface(uint32_t type);

    // Hands the connection to the scripts of L (nil for null); L's state joins the list of open states
    // whose boxes a deleted connection empties.
    static void push(lua_State* L, Database* db);

    // Opens the connection; false after logging why. The settings are kept for reconnecting.
    virtual bool Connect(const DatabaseSettings& settings) = 0;

    // Each statement operation takes the statement text from `sql` (all of its bytes). A lost connection
    // is opened again once. Failures are logged; the buffer is left as it was (the script binding
    // empties it).
    // A query's rows, positioned on the first one; null on failure or for a statement without rows.
    virtual QueryResult* LuaQuery(const StdString* sql) = 0;
    // The same, marked as read for binary columns (lengths always come from the server).
    virtual QueryResult* LuaQueryBinary(const StdString* sql) = 0;
    virtual bool LuaExecute(const StdString* sql) = 0;
    // The number of rows changed, -1 on failure.
    virtual int64_t LuaExecuteAndGetAffectedRows(const StdString* sql) = 0;
    // True and the generated id in `id` on success.
    virtual bool LuaExecuteAndGetInsertId(const StdString* sql, unsigned long& id) = 0;
    // Escapes `length` bytes of `text` for a quoted SQL literal into `ebuf` (replacing its content)
    // and returns a view of them; {null, 0} on failure.
    virtual LuaString LuaEscape(const char* text, size_t length, StdString* ebuf) = 0;
};
