// Reading a result from a script against the MariaDB C API alone.
//
//   script  db:query of the statement, then for every row getInt(0), getInt64(1), getFloat(2),
//           getString(3) and nextRow, in Lua 5.3 through the "db" and "query_result" bindings;
//   C API   mysql_real_query, mysql_store_result, mysql_fetch_row, strtol/strtoll/strtod and the
//           string's length, in C++.
// Both read the same 100,000 rows of 4 columns (INT, BIGINT, DOUBLE, VARCHAR) and fold them into the
// same checksum, which must agree. The two take turns, in reverse order every other round; printed
// are the median times and the median of the per-round ratios script / C API.
//
// Usage: database_query_bench [rounds]  with the server given as for luahost (LUAHOST_DB_SOCKET,
// LUAHOST_DB_USER, LUAHOST_DB_NAME, LUAHOST_DB_PASSWORD_FILE). The target database_query_bench
// starts a private server for it (bench/database/run-with-server.sh).

#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <lua.hpp>

#include "Common/Database/CreateInterface.h"
#include "Common/Database/Database.h"
#include "Common/Database/LQueryResult.h"
#include "Common/LuaModules.h"
#include "Common/NGLog.h"
#include "Common/Tls.h"
#include "bench/lib/Median.h"

namespace {

// Rows filled into the table by main and printed in the report; both readers take whatever the
// SELECT returns, so the fill and this count must stay in step.
const int kRows = 100000;
const char* const kSelect = "SELECT id, big, f, name FROM query_bench ORDER BY id";

// The chunk runs once, with the database object and the SELECT text as its two arguments, and
// returns a closure; each call of that closure reassigns the statement to the one stdstring made
// at load time, runs the query and folds the four columns. The repeat loop reads the current row
// before its first nextRow call, and a nil result gives four zeros.
const char* const kScript = R"(
local db, text = ...
local stdstring = require "stdstring"
require "query_result"
local sql = stdstring()
return function()
  sql:assign(text)
  local r = db:query(sql)
  local ints, bigs, floats, chars = 0, 0, 0.0, 0
  if r then
    repeat
      ints = ints + r:getInt(0)
      bigs = bigs + r:getInt64(1)
      floats = floats + r:getFloat(2)
      chars = chars + #r:getString(3)
    until not r:nextRow()
    r:release()
  end
  return ints, bigs, floats, chars
end
)";

// The checksum both readers produce. floats is compared exactly, so both sides must add the same
// values in the same order; the ORDER BY id of kSelect fixes the order. ints sums to 5,000,050,000
// for 100,000 rows, which needs the long long.
struct Sum {
    long long ints = 0, bigs = 0, chars = 0;
    double floats = 0;
    bool operator==(const Sum& o) const { return ints == o.ints && bigs == o.bigs && chars == o.chars && floats == o.floats; }
};

// Seconds on the steady clock; only differences of two calls are used, so the epoch does not
// matter.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An unset variable gives an empty string rather than null, so the result can go straight to fopen
// and the connect calls.
const char* env(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

// First line of the file named by LUAHOST_DB_PASSWORD_FILE, cut at the first CR or LF. An unset
// variable, a missing file or an empty file give an empty password; a line longer than 255
// characters keeps only its first 255.
String password()
{
    String text;
    if (FILE* f = fopen(env("LUAHOST_DB_PASSWORD_FILE"), "r")) {
        char line[256] = "";
        if (fgets(line, sizeof(line), f) != nullptr)
            text.assign(line, strcspn(line, "\r\n"));
        fclose(f);
    }
    return text;
}

MYSQL* connectApi()
{
    MYSQL* conn = mysql_init(nullptr);
    // The character set is set before connecting because it takes effect at connect time.
    mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Host "localhost" with a socket path makes the client library use the Unix socket from
    // LUAHOST_DB_SOCKET; port 0 is the default. Any failure ends the process with status 1.
    if (mysql_real_connect(conn, "localhost", env("LUAHOST_DB_USER"), password().c_str(), env("LUAHOST_DB_NAME"), 0,
                           env("LUAHOST_DB_SOCKET"), 0) == nullptr) {
        fprintf(stderr, "cannot connect: %s\n", mysql_error(conn));
        exit(1);
    }
    return conn;
}

// Any error ends the process. For kSelect the result stays pending on the connection for
// mysql_store_result to take.
void run(MYSQL* conn, const char* statement)
{
    if (mysql_query(conn, statement) != 0) {
        fprintf(stderr, "%s: %s\n", statement, mysql_error(conn));
        exit(1);
    }
}

Sum readApi(MYSQL* conn)
{
    Sum sum;
    run(conn, kSelect);
    // mysql_store_result pulls every row to the client before the loop, so the timing includes the
    // whole transfer.
    MYSQL_RES* result = mysql_store_result(conn);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long* lengths = mysql_fetch_lengths(result);
        // Columns arrive as text. The INT is parsed and narrowed to int32_t, the DOUBLE at 121
        // rounded to float, and the VARCHAR counted by the length mysql_fetch_lengths reports.
        sum.ints += static_cast<int32_t>(strtol(row[0], nullptr, 10));
        sum.bigs += strtoll(row[1], nullptr, 10);
        sum.floats += static_cast<float>(strtod(row[2], nullptr));
        sum.chars += static_cast<long long>(lengths[3]);
    }
    mysql_free_result(result);
    return sum;
}

Sum readScript(lua_State* L, int function)
{
    // Calls the closure main stored in the registry under `function`, asking for exactly four
    // results.
    lua_rawgeti(L, LUA_REGISTRYINDEX, function);
    if (lua_pcall(L, 0, 4, 0) != LUA_OK) {
        fprintf(stderr, "script: %s\n", lua_tostring(L, -1));
        exit(1);
    }
    Sum sum;
    // The four results sit at -4 to -1 in the order the script returns them; the pop leaves the
    // stack as it was before the call.
    sum.ints = lua_tointeger(L, -4);
    sum.bigs = lua_tointeger(L, -3);
    sum.floats = lua_tonumber(L, -2);
    sum.chars = lua_tointeger(L, -1);
    lua_pop(L, 4);
    return sum;
}

}  // namespace

int main(int argc, char** argv)
{
    // Default 15 rounds. A non-numeric argument makes atoi return 0, so no round runs and every
    // median prints as 0.
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    CLog* log = ONEW CLog();
    TLS* tls = ONEW TLS();

    MYSQL* api = connectApi();
    // The table is rebuilt on every start, so a leftover from an interrupted run does no harm.
    run(api, "DROP TABLE IF EXISTS query_bench");
    run(api, "CREATE TABLE query_bench (id INT PRIMARY KEY, big BIGINT, f DOUBLE, name VARCHAR(32))");
    char fill[256];
    // Rows come from the seq_1_to_N sequence table, ids 1 to kRows. Row 2 has big 2 * 1000003 - 7
    // = 1999999, and row 42 has the name "player-42" of length 9.
    snprintf(fill, sizeof(fill),
             "INSERT INTO query_bench SELECT seq, seq * 1000003 - 7, seq / 7, CONCAT('player-', seq) FROM seq_1_to_%d",
             kRows);
    run(api, fill);

    // A second connection, through the project's Database interface, to the same server and
    // credentials; the script reads through it and the C API through `api`.
    DatabaseSettings settings;
    settings.unixSocket = env("LUAHOST_DB_SOCKET");
    settings.user = env("LUAHOST_DB_USER");
    settings.database = env("LUAHOST_DB_NAME");
    settings.password = password();
    Database* db = Database::CreateDatabaseInterface(DATABASE_TYPE_MYSQL);
    if (!db->Connect(settings))
        return 1;

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    preloadLuaModules(L);
    // With 0 as the last argument "db" is registered in package.loaded but not as a global; the
    // pop drops the module value requiref leaves.
    luaL_requiref(L, "db", luaopen_db, 0);
    lua_pop(L, 1);
    if (luaL_loadstring(L, kScript) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }
    // The chunk's two arguments, in the order `local db, text = ...` takes them.
    Database::push(L, db);
    lua_pushstring(L, kSelect);
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }
    // Pops the returned closure and keeps it in the registry until the luaL_unref at the end.
    int function = luaL_ref(L, LUA_REGISTRYINDEX);

    // One untimed run of each reader first; the run stops at once if they disagree.
    Sum expected = readApi(api);
    if (!(readScript(L, function) == expected)) {
        fprintf(stderr, "the script and the C API read different values\n");
        return 1;
    }
    std::vector<double> scriptTimes, apiTimes, ratios;
    for (int round = 0; round < rounds; ++round) {
        double script = 0, plain = 0;
        for (int turn = 0; turn < 2; ++turn) {
            // Even rounds run the script first, odd rounds the C API first: round 0, turn 0 gives
            // true == true, so the script runs.
            bool scriptTurn = (turn == 0) == (round % 2 == 0);
            double start = now();
            Sum sum = scriptTurn ? readScript(L, function) : readApi(api);
            double elapsed = now() - start;
            if (!(sum == expected)) {
                fprintf(stderr, "checksum changed\n");
                return 1;
            }
            (scriptTurn ? script : plain) = elapsed;
        }
        scriptTimes.push_back(script);
        apiTimes.push_back(plain);
        // Taken within one round, so a slow round weighs on both of its sides. A ratio above 1
        // means the script is slower.
        ratios.push_back(script / plain);
    }
    printf("%d rows x 4 columns, %d rounds, alternating\n", kRows, rounds);
    printf("  script (nextRow + 4 typed getters): median %.2f ms\n", median(scriptTimes) * 1e3);
    printf("  C API (store_result, fetch_row, strtoll): median %.2f ms\n", median(apiTimes) * 1e3);
    printf("  median ratio script / C API: %.3f\n", median(ratios));

    luaL_unref(L, LUA_REGISTRYINDEX, function);
    delete db;
    lua_close(L);
    // The table is dropped through the C API connection, which stays open until after the Lua
    // state and the Database interface are gone.
    run(api, "DROP TABLE query_bench");
    mysql_close(api);
    delete tls;
    delete log;
    return 0;
}
