-- Logging in: a wrong password is refused with exit status 1 and is never printed; the right one
-- (from the password file) opens the connection. Runs luahost again as a child for each case.
local T = require "testing"

if ... == "child" then
  local db = require("luahost").db()
  print(db and "connected" or "no connection")
  return
end

local luahost, script = arg[-1], arg[0]
local secret = "wrong-Secret-7f3a9c"
local function child(env)
  local pipe = io.popen(string.format("env %s %q %q child 2>&1; echo \"rc=$?\"", env, luahost, script))
  local out = pipe:read("a")
  pipe:close()
  return out
end
-- The child printed `line` and ended with status 0 (the allocation report follows the script's output).
local function ran(out, line)
  return out:find(line .. "\n", 1, true) and out:find("rc=0\n", 1, true)
end

local refused = child("-u LUAHOST_DB_PASSWORD_FILE LUAHOST_DB_PASSWORD=" .. secret)
T.truthy(refused:find("rc=1\n", 1, true), "wrong password ends luahost with status 1: " .. refused)
T.truthy(refused:find("Access denied", 1, true), "the server's refusal is reported: " .. refused)
T.truthy(not refused:find(secret, 1, true), "the password is never printed")

local accepted = child("")
T.truthy(ran(accepted, "connected"), "the password file opens the connection: " .. accepted)

local none = child("-u LUAHOST_DB_SOCKET")
T.truthy(ran(none, "no connection"), "no server named, no connection: " .. none)

-- Options come before the script; an unknown one is a usage error.
local pipe = io.popen(string.format("%q --db-bogus x %q child 2>&1; echo \"rc=$?\"", luahost, script))
local badOption = pipe:read("a")
pipe:close()
T.truthy(badOption:find("rc=2\n", 1, true), "unknown option: " .. badOption)

local viaOption = io.popen(string.format("env -u LUAHOST_DB_SOCKET %q --db-socket %q %q child 2>&1; echo \"rc=$?\"",
  luahost, os.getenv("LUAHOST_DB_SOCKET"), script))
local out = viaOption:read("a")
viaOption:close()
T.truthy(ran(out, "connected"), "socket from the command line: " .. out)
print("db_login: ok")
