#pragma once
// The Lua module "profiler" (ScriptProfiler 2.0.1): per-function call timing of a Lua state.
//
//     profiler.start([name [, interval]]) -> true   raises "ScriptProfiler error: output file could not
//                                                   be opened!" when the output file cannot be created
//     profiler.stop() -> boolean                    true when a running profiler was stopped
//     profiler.pause(), profiler.resume()           freeze and restart the clocks of the open calls
//
// "start" stops a running profiler of the state first, creates the output file (see
// ProfilerCore::openOutput; `name` defaults to "sprof_%s.txt"), installs a call and return hook on the
// calling thread (coroutines created from it inherit the hook) and replaces os.exit by a function
// that stops the profiler, writing the lines of all open calls, and then calls the previous os.exit
// with all its arguments. `interval` n (clamped to [0, INT32_MAX - 1]) writes every (n + 1)-th return.
//
// "stop" writes the lines of the open calls, closes the file, restores os.exit (when it is still the
// profiler's) and gives every thread the hook saw back the hook it had before the start. A leftover
// hook that finds no profiler removes itself.
//
// Each Lua state has its own profiler, settings and file, kept in its registry; the session lives in a
// box (LuaBox, kind "profiler_session") whose "__gc" closes the file when the state closes while
// profiling. One thread runs a state.

#include <lua.hpp>

extern "C" int luaopen_profiler(lua_State* L);
