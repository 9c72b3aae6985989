-- Result getters against the real server: one table of column texts through every getter, NULL and
-- empty values, binary bytes, rows running out, columns by name, release.
local T = require "testing"
local stdstring = require "stdstring"
require "query_result"
local db = require("luahost").db()
T.truthy(db, "luahost opened a connection")

local sql = stdstring()
local function run(text)
  sql:assign(text)
  T.eq(db:execute(sql), true, text)
end
local function query(text)
  sql:assign(text)
  return db:query(sql)
end

run("DROP TABLE IF EXISTS getters")
run("CREATE TABLE getters (id INT PRIMARY KEY, v VARCHAR(40) NULL)")
-- {text, getInt, getUInt, getInt64, getUInt64, getFloat, getBool, getString}
local U64MAX = "18446744073709551615"
local cases = {
  {"123abc", 123, 123, 123, 123, 123.0, true, "123abc"},
  {"abc", 0, 0, 0, 0, 0.0, false, "abc"},
  {"-1", -1, 4294967295, -1, -1, -1.0, true, "-1"},
  {"0.1", 0, 0, 0, 0, 0.10000000149011612, false, "0.1"},
  {"2147483648", -2147483648, 2147483648, 2147483648, 2147483648, 2147483648.0, true, "2147483648"},
  -- strtoll saturates; the unsigned 64 bits reach the script as -1.
  {U64MAX, -1, 4294967295, math.maxinteger, -1, 1.8446744073709552e19, true, U64MAX},
  -- Its low 32 bits are 0, the value is not.
  {"4294967296", 0, 0, 4294967296, 4294967296, 4294967296.0, true, "4294967296"},
  {false, 0, 0, 0, 0, 0.0, false, ""},  -- NULL
  {"", 0, 0, 0, 0, 0.0, false, ""},
}
for i, case in ipairs(cases) do
  local value = case[1] and ("'" .. case[1] .. "'") or "NULL"
  run(string.format("INSERT INTO getters VALUES (%d, %s)", i, value))
end

local r = query("SELECT id, v FROM getters ORDER BY id")
T.truthy(r, "query result")
T.eq(r:rowCount(), #cases, "rowCount")
T.eq(r:fieldCount(), 2, "fieldCount")
T.eq(r:getFieldName(0), "id", "name of column 0")
T.eq(r:getFieldName(1), "v", "name of column 1")
T.eq(r:getFieldName(2), "", "name of a column that is not there")
local getters = {"getInt", "getUInt", "getInt64", "getUInt64", "getFloat", "getBool", "getString"}
for i, case in ipairs(cases) do
  T.eq(r:getInt(0), i, "row id")
  local what = tostring(case[1])
  for g, getter in ipairs(getters) do
    local expected = case[g + 1]
    local got = r[getter](r, 1)
    T.eq(got, expected, getter .. " of " .. what)
    T.eq(math.type(got), math.type(expected), getter .. " type of " .. what)
    if getter ~= "getString" then
      T.eq(r[getter .. "Field"](r, "v"), expected, getter .. "Field of " .. what)
    end
  end
  T.eq(r:getStringField("v"), case[8], "getStringField of " .. what)
  local buf = stdstring()
  buf:assign("old text")
  T.eq(r:getStringField("v", buf), buf, "getStringField into a buffer returns the buffer")
  T.eq(buf:c_str(), case[8], "getStringField into a buffer of " .. what)
  T.eq(r:getBinary(1), case[8], "getBinary of " .. what)
  -- Out of range and unknown names read nothing.
  T.eq(select("#", r:getInt(2)), 0, "index out of range")
  T.eq(select("#", r:getString(-1)), 0, "negative index")
  T.eq(select("#", r:getIntField("nope")), 0, "unknown name")
  T.eq(r:nextRow(), i < #cases, "nextRow after row " .. i)
end
-- No row, no read.
for _, getter in ipairs(getters) do
  T.eq(select("#", r[getter](r, 0)), 0, getter .. " after the last row")
end
T.eq(select("#", r:getBinaryField("v")), 0, "getBinaryField after the last row")
local buf = stdstring()
buf:assign("x")
T.eq(select("#", r:getStringField("v", buf)), 0, "getStringField into a buffer after the last row")
T.eq(buf:c_str(), "", "buffer emptied")
T.eq(r:nextRow(), false, "nextRow stays false")

-- An empty result is a result without a row.
local empty = query("SELECT id, v FROM getters WHERE id < 0")
T.truthy(empty, "empty result")
T.eq(empty:rowCount(), 0, "empty rowCount")
T.eq(select("#", empty:getInt(0)), 0, "getter on an empty result")
T.eq(empty:nextRow(), false, "nextRow on an empty result")

-- Binary bytes: NUL, quote, backslash and the bytes 25 73 00 41 come back exactly.
run("DROP TABLE IF EXISTS blobs")
run("CREATE TABLE blobs (id INT PRIMARY KEY, b VARBINARY(64))")
local ebuf = stdstring()
local samples = {"\x25\x73\x00\x41", "a'b\"c\\d\0e", "\0\0\0", "\xff\xfe'\\\n\r\x1a"}
for i, bytes in ipairs(samples) do
  run(string.format("INSERT INTO blobs VALUES (%d, '%s')", i, db:escape(bytes, ebuf)))
end
sql:assign("SELECT b, LENGTH(b) AS n FROM blobs ORDER BY id")
local b = db:queryBinary(sql)
T.truthy(b, "binary query")
for i, bytes in ipairs(samples) do
  T.eq(b:getBinary(0), bytes, "getBinary of sample " .. i)
  T.eq(b:getBinaryField("b"), bytes, "getBinaryField of sample " .. i)
  T.eq(b:getString(0), bytes:match("^[^%z]*"), "getString stops at the first NUL, sample " .. i)
  T.eq(b:getIntField("n"), #bytes, "stored length of sample " .. i)
  b:nextRow()
end

-- release: the result goes at once, the box is empty, collecting it frees nothing.
local gone = query("SELECT 1 AS one")
T.eq(gone:getIntField("one"), 1, "before release")
T.eq(select("#", gone:release()), 0, "release returns nothing")
T.truthy(T.raises(gone.rowCount, gone):find("lua stack"), "rowCount after release")
T.truthy(T.raises(gone.getInt, gone, 0):find("lua stack"), "getInt after release")
-- The by-name getters see no live result and return nothing.
for _, getter in ipairs({"getIntField", "getUIntField", "getInt64Field", "getUInt64Field", "getFloatField",
                         "getBoolField", "getStringField", "getBinaryField"}) do
  T.eq(select("#", gone[getter](gone, "one")), 0, getter .. " after release")
end
local kept = stdstring()
kept:assign("kept")
T.eq(select("#", gone:getStringField("one", kept)), 0, "getStringField into a buffer after release")
gone:release()  -- a second release does nothing
T.eq(select("#", r.release({})), 0, "release of something else does nothing")
gone = nil
collectgarbage()
collectgarbage()

-- Column indexes: only an integer inside the row reads a column; anything else reads nothing, never
-- another column (no cut to 32 bits, no truncation of a float).
local pair = query("SELECT 10 AS a, 20 AS b")
for _, case in ipairs({
  {0, 10}, {1, 20}, {1.0, 20}, {2, nil}, {-1, nil}, {2^32, nil}, {2^32 + 1, nil}, {1.5, nil}, {0.5, nil},
  {"x", nil}, {"0", nil}, {0/0, nil}, {math.huge, nil}, {math.mininteger, nil}, {math.maxinteger, nil},
  {true, nil}, {{}, nil},
}) do
  local index, expected = case[1], case[2]
  local what = "index " .. tostring(index)
  for _, getter in ipairs({"getInt", "getInt64", "getString", "getBinary"}) do
    local got = table.pack(pair[getter](pair, index))
    if expected == nil then
      T.eq(got.n, 0, getter .. " at " .. what .. " reads nothing")
    else
      T.eq(tonumber(got[1]), expected, getter .. " at " .. what)
    end
  end
  T.eq(pair:getFieldName(index), expected == nil and "" or (expected == 10 and "a" or "b"), "getFieldName at " .. what)
end
pair:release()

-- Argument checks of the getters.
T.truthy(T.raises(r.getInt, r):find("lua stack"), "getInt without an index")
T.truthy(T.raises(r.getInt, {}, 0):find("lua stack"), "getInt on something else")
T.raises(r.getIntField, r, {})  -- a name that is no string: the engine's own error
print("db_getters: ok")
