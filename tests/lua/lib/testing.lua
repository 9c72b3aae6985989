-- Small assertions for the script tests run by luahost. A failed assertion raises with the caller's
-- position, so luahost exits non-zero with a traceback.
local testing = {}

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function testing.eq(actual, expected, what)
  if actual ~= expected and not (actual ~= actual and expected ~= expected) then
    error(string.format("%s: expected %s, got %s", what or "value", show(expected), show(actual)), 2)
  end
end

function testing.truthy(v, what)
  if not v then error((what or "condition") .. " is false", 2) end
end

-- Calls fn(...) and requires it to raise; returns the error message.
function testing.raises(fn, ...)
  local ok, message = pcall(fn, ...)
  if ok then error("expected an error", 2) end
  return message
end

-- Compares every value of two arrays, their lengths included (n fields when given).
function testing.same(actual, expected, what)
  local n = math.max(expected.n or #expected, actual.n or #actual)
  for i = 1, n do
    testing.eq(actual[i], expected[i], string.format("%s[%d]", what or "list", i))
  end
end

-- Bytes as upper-case hex pairs separated by spaces: "01 FF".
function testing.hex(bytes)
  return (bytes:gsub(".", function(c) return string.format("%02X ", c:byte()) end):gsub(" $", ""))
end

-- Deep equality of plain values and tables (keys compared raw, integer and float keys as Lua does).
function testing.deepeq(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    return a == b and math.type(a) == math.type(b)
  end
  for k, v in pairs(a) do
    if not testing.deepeq(v, b[k]) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end

return testing
