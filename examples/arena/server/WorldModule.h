#pragma once
// The module "arena": what the world script may ask of the server. Every function runs on the world
// thread, checks its arguments at entry (raising only there) and then reports and goes on.
//
//   arena.send(packet, target...) -> n     packet (a world packet) to every target: a connection id or
//                                          an array of ids; one shared frame; n connections reached.
//                                          A payload over a client frame's limit is refused (n = 0).
//   arena.disconnect(conn)                 closes the connection (its on_close follows)
//   arena.log(name, text) -> ok            one line to the log center's file "name"
//   arena.tick_stats([reset]) -> table     hz, p50_ms, p99_ms, max_ms, cpu_p50_ms, cpu_p99_ms
//                                          (world thread CPU per tick), ticks, logs_dropped, cpu_s
//                                          (process CPU since the reset), peak_rss_mb
//   arena.now_ms() -> integer              monotonic milliseconds
//   arena.db() -> connection or nil        the database connection (module "db")
//   arena.items() -> array                 item templates {id, name, damage, range, cooldown_ms}

#include <lua.hpp>

// Puts the module "arena" into package.preload of L.
void openWorldModule(lua_State* L);
