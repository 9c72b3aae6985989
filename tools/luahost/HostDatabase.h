#pragma once
// luahost's database connection: settings from the command line (before the script name) or the
// environment, one MySQL/MariaDB connection opened from them, handed to scripts as luahost.db().
//
//     --db-socket PATH   LUAHOST_DB_SOCKET     unix socket of the server (used instead of host/port)
//     --db-host NAME     LUAHOST_DB_HOST       server host
//     --db-port N        LUAHOST_DB_PORT       server port
//     --db-user NAME     LUAHOST_DB_USER
//     --db-name NAME     LUAHOST_DB_NAME       database to use
//     --db-charset NAME  LUAHOST_DB_CHARSET    connection character set (default utf8mb4)
//     --db-password-file PATH  LUAHOST_DB_PASSWORD_FILE   first line is the password
//                        LUAHOST_DB_PASSWORD   the password itself (never on the command line, where
//                                              every user could read it)
// A command-line option wins over its variable. Without a socket or a host there is no connection.

#include <lua.hpp>

class Database;

// Takes the leading --db-* options out of argv (argc and argv then start with the program and the
// script as before). False after printing why when an option is wrong.
bool parseDatabaseOptions(int& argc, char**& argv);

// Opens the connection when settings name a server. False after printing why when it cannot be
// opened; true with *db null when no server is named.
bool openHostDatabase(Database** db);

// The connection that luahost.db() hands to scripts (null: none).
void setHostDatabase(Database* db);
// The "db" function of the module "luahost": the connection's box, or nil without one.
int luahost_db(lua_State* L);
