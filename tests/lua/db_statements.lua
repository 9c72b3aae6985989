-- The statement methods against the real server: success and failure of each, the buffer always
-- emptied, statements holding a NUL refused, one statement per call, escaping.
local T = require "testing"
local stdstring = require "stdstring"
local db = require("luahost").db()
T.truthy(db, "luahost opened a connection")

local sql = stdstring()
local function count(where)
  sql:assign("SELECT COUNT(*) FROM stmt " .. (where or ""))
  local r = db:query(sql)
  return r:getInt(0)
end

sql:assign("DROP TABLE IF EXISTS stmt")
T.eq(db:execute(sql), true, "drop")
T.eq(sql:size(), 0, "buffer emptied after execute")
sql:assign("CREATE TABLE stmt (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64) NOT NULL UNIQUE)")
T.eq(db:execute(sql), true, "create")

-- Each method on success and on failure; the buffer is empty after either.
local bad = "INSERT INTO no_such_table VALUES (1)"
local calls = {
  {"insertAndGetId", "INSERT INTO stmt (name) VALUES ('a')", 1},
  {"insertAndGetId", "INSERT INTO stmt (name) VALUES ('b')", 2},
  {"insertAndGetId", "INSERT INTO stmt (name) VALUES ('a')", nil},  -- duplicate key: no id
  {"insertAndGetId", bad, nil},
  {"executeAndGetAffected", "UPDATE stmt SET name = CONCAT(name, '!')", 2},
  {"executeAndGetAffected", "UPDATE stmt SET name = name WHERE id < 0", 0},
  {"executeAndGetAffected", bad, -1},
  {"execute", "INSERT INTO stmt (name) VALUES ('c')", true},
  {"execute", bad, false},
  {"execute", "this is no SQL", false},
  -- One statement per call: multi-statements are off.
  {"execute", "SELECT 1; DELETE FROM stmt", false},
  {"execute", "SELECT name FROM stmt", true},  -- rows nobody reads do not block the next statement
}
for _, call in ipairs(calls) do
  local method, text, expected = call[1], call[2], call[3]
  sql:assign(text)
  local results = table.pack(db[method](db, sql))
  T.eq(results[1], expected, method .. ": " .. text)
  T.eq(results.n, expected == nil and 0 or 1, "result count of " .. method .. ": " .. text)
  T.eq(sql:size(), 0, "buffer emptied after " .. method .. ": " .. text)
end
T.eq(count(), 3, "rows after the calls")

for _, method in ipairs({"query", "queryBinary"}) do
  sql:assign("SELECT name FROM stmt ORDER BY id")
  local r = db[method](db, sql)
  T.eq(sql:size(), 0, "buffer emptied after " .. method)
  T.eq(r:getString(0), "a!", method .. " first row")
  sql:assign("SELECT nothing FROM stmt")
  T.eq(select("#", db[method](db, sql)), 0, method .. " that fails returns nothing")
  T.eq(sql:size(), 0, "buffer emptied after a failed " .. method)
  sql:assign("UPDATE stmt SET name = name")
  T.eq(select("#", db[method](db, sql)), 0, method .. " of a statement without rows returns nothing")
end

-- A NUL inside the statement refuses it whole: the prefix would delete every row.
for _, method in ipairs({"execute", "executeAndGetAffected", "insertAndGetId", "query", "queryBinary"}) do
  sql:assign("DELETE FROM stmt\0 WHERE id = 7")
  local result = db[method](db, sql)
  T.truthy(result == nil or result == false or result == -1, method .. " refuses a statement with a NUL")
  T.eq(sql:size(), 0, "buffer emptied after a refused " .. method)
  T.eq(count(), 3, "no row deleted by " .. method)
end

-- Escaping: hostile texts are stored byte for byte and change nothing else.
local ebuf = stdstring()
T.eq(select("#", db:escape("", ebuf)), 0, "escape of an empty text returns nothing")
local hostile = {
  "x'); DELETE FROM stmt; --",
  "' OR '1'='1",
  "\\'; DROP TABLE stmt; #",
  "\0' OR 1=1 -- ",
  "a\\",
  "\"double\" and `back`",
  "\xe6\x97\xa5\xe6\x9c\xac'",
}
for i, text in ipairs(hostile) do
  local escaped = db:escape(text, ebuf)
  T.eq(escaped, ebuf:c_str(), "escaped text kept in the buffer")
  sql:assign("INSERT INTO stmt (name) VALUES ('")
  sql:append(escaped)
  sql:append("')")
  T.truthy(db:insertAndGetId(sql), "insert of hostile text " .. i)
  sql:assign("SELECT name FROM stmt WHERE name = '")
  sql:append(db:escape(text, ebuf))
  sql:append("'")
  local r = db:query(sql)
  T.eq(r:rowCount(), 1, "found hostile text " .. i)
  T.eq(r:getBinary(0), text, "hostile text " .. i .. " stored byte-identical")
end
T.eq(count(), 3 + #hostile, "row count after the hostile texts")

-- Argument checks.
local function fails(fn, ...)
  T.truthy(T.raises(fn, ...):find("lua stack"), "lua stack error")
end
fails(db.execute, db)
fails(db.execute, db, "SELECT 1")   -- a plain string is no statement buffer
fails(db.execute, {}, sql)
fails(db.query, sql, sql)
fails(db.escape, db, {}, ebuf)
fails(db.escape, db, "x")
fails(db.escape, db, "x", "not a buffer")
print("db_statements: ok")
