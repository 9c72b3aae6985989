#pragma once
// Support for tests of script bindings: the runtime singletons the bindings use (CLog, TLS) for the
// whole test program, a fresh real Lua state per test, and capture of both standard streams.

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include <lua.hpp>

#include "Common/BehaviorTree/BevTask.h"
#include "Common/NGLog.h"
#include "Common/Tls.h"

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
    std::string run(const std::string& code)
    {
        const int top = lua_gettop(L);
        std::string error;
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
            error = lua_tostring(L, -1);
        lua_settop(L, top);
        return error;
    }

    // What a piece of code wrote to each stream.
    struct Streams {
        std::string out;
        std::string err;
    };
    template <typename Fn>
    static Streams captured(Fn fn)
    {
        fflush(stdout);
        fflush(stderr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fn();
        fflush(stdout);
        fflush(stderr);
        Streams streams;
        streams.err = testing::internal::GetCapturedStderr();
        streams.out = testing::internal::GetCapturedStdout();
        return streams;
    }

    lua_State* L = nullptr;
};
