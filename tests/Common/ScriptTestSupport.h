#pragma once
// Support for tests of script bindings: the runtime singletons the bindings use (CLog, TLS) for the
// whole test program and a fresh real Lua state per test (captured output comes from tests/support).

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include <lua.hpp>

#include "Common/BehaviorTree/BevTask.h"
#include "Common/NGLog.h"
#include "Common/Tls.h"
#include "tests/support/Captured.h"

using test_support::captured;
using test_support::Streams;

class ScriptEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        log = ONEW CLog();
        tls = ONEW TLS();
    }
    void TearDown() override
    {
        delete tls;
        delete log;
    }

private:
    CLog* log = nullptr;
    TLS* tls = nullptr;
};

inline testing::Environment* const scriptEnvironment = testing::AddGlobalTestEnvironment(new ScriptEnvironment);

class ScriptTest : public testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        BevTask::setLuaState(L);
    }
    void TearDown() override
    {
        sTLS.SetThreadGetLuaStringFuncIndex(nullptr);
        LuaHelper::closeState(L);
        BevTask::setLuaState(nullptr);
    }

    // Opens a module as require would and keeps it in the global `name`.
    void open(const char* name, lua_CFunction opener)
    {
        luaL_requiref(L, name, opener, 1);
        lua_pop(L, 1);
    }

    // Runs a chunk; "" when it ran through, else its error message. The stack is left as found.
    std::string run(const std::string& code) { return callLoaded(luaL_loadstring(L, code.c_str())); }
    // Runs the script tests/lua/<name> as run does a chunk.
    std::string runFile(const std::string& name)
    {
        return callLoaded(luaL_loadfile(L, (std::string(TEST_SOURCE_DIR) + "/lua/" + name).c_str()));
    }

    lua_State* L = nullptr;

private:
    // Calls the chunk a load just pushed (or takes the load's error); pops what the load pushed.
    std::string callLoaded(int loadStatus)
    {
        const int top = lua_gettop(L) - 1;
        std::string error;
        if (loadStatus != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
            error = lua_tostring(L, -1);
        lua_settop(L, top);
        return error;
    }
};
