-- A connection outlives a restart of the server: the statement after the restart runs on a new
-- connection, and results read before it stay readable.
local T = require "testing"
local stdstring = require "stdstring"
local db = require("luahost").db()
T.truthy(db, "luahost opened a connection")
local restart = os.getenv("ORVO_TEST_MARIADB_RESTART")
T.truthy(restart, "the test environment names the restart command")

local sql = stdstring()
sql:assign("DROP TABLE IF EXISTS survivors")
T.eq(db:execute(sql), true, "drop")
sql:assign("CREATE TABLE survivors (id INT PRIMARY KEY)")
T.eq(db:execute(sql), true, "create")
sql:assign("INSERT INTO survivors VALUES (1), (2)")
T.eq(db:executeAndGetAffected(sql), 2, "insert")
sql:assign("SELECT id FROM survivors ORDER BY id")
local before = db:query(sql)

T.truthy(os.execute(restart), "server restarted")

-- The old connection is gone; a read is sent again on a new one.
sql:assign("SELECT COUNT(*) FROM survivors")
local r = db:query(sql)
T.truthy(r, "query after the restart")
T.eq(r:getInt(0), 2, "rows after the restart")
sql:assign("INSERT INTO survivors VALUES (3)")
T.eq(db:execute(sql), true, "statement after the restart")

-- A result is self-contained: the connection it came from is gone.
T.eq(before:getInt(0), 1, "old result, first row")
T.eq(before:nextRow(), true, "old result, next row")
T.eq(before:getInt(0), 2, "old result, second row")
print("db_reconnect: ok")
