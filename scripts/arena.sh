#!/usr/bin/env bash
# Runs the arena example end to end: a private MariaDB, a scribehall log center and the arena server on
# private ports, the bots against it, then a stop with SIGTERM while the bots are still connected.
#
#     scripts/arena.sh [--bots N] [--seconds S] [--keep] [--work DIR] [--world KEY=VALUE]... [-- BOT ARGS...]
#
# Builds what is missing first (in $ARENA_BUILD_DIR, default build/). Prints the bots' JSON report
# with players_saved (rows in the players table after the stop), log_root (the log center's root for
# its type-0 logs, kept), db_socket, and with --keep db_pid and db_name: the private MariaDB is then
# left running for inspection (stop it with scripts/mariadb-test-server.sh stop DIR/mariadb, or kill
# db_pid). --work names the folder for everything (default: a new one under /tmp, kept). --world sets
# a key of the server's World block (Npcs=500). Arguments after -- go to arenabots.
# Exit status: 0 when the bots report no error and the server stopped cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ARENA_BUILD_DIR:-$root/build}

bots=200
seconds=20
keep=0
work=""
world_keys=()
bot_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bots) bots=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --work) work=$2; shift 2 ;;
    --world) world_keys+=("$2"); shift 2 ;;
    --) shift; bot_args=("$@"); break ;;
    *) echo "usage: $0 [--bots N] [--seconds S] [--keep] [--work DIR] [--world KEY=VALUE]... [-- BOT ARGS...]" >&2; exit 2 ;;
  esac
done

bin=$build/bin
if [ ! -x "$bin/arena" ] || [ ! -x "$bin/arenabots" ] || [ ! -x "$bin/scribehall" ] || [ ! -f "$bin/arena-data/items.dbc" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build" -j4 --target arena arenabots arena_data scribehall >&2
fi

if [ -z "$work" ]; then work=$(mktemp -d /tmp/arena.XXXXXX); fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
db_dir=$work/mariadb
db_socket=$db_dir/mariadbd.sock
log_root=$work/logs/platform

arena_pid=""
scribehall_pid=""
bots_pid=""
stop_all() {
  for pid in $bots_pid $arena_pid $scribehall_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $bots_pid $arena_pid $scribehall_pid; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$keep" = 0 ]; then "$root/scripts/mariadb-test-server.sh" stop "$db_dir" >/dev/null 2>&1 || true; fi
}
trap stop_all EXIT

# Free loopback ports, chosen by the kernel: "tcp" or "udp".
free_port() {
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=='tcp' else socket.SOCK_DGRAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}
# Waits up to $3 seconds for the text $2 in the file $1; false when the process $4 ended first.
wait_for_text() {
  for _ in $(seq 1 $(($3 * 20))); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}

"$root/scripts/mariadb-test-server.sh" start "$db_dir" "$db_socket" >&2

log_port=$(free_port udp)
stats_port=$(free_port tcp)
mkdir -p "$work/logs"
cat >"$work/scribehall.conf" <<EOF
<LogLevel Screen = "1" >
<Listen WorldServerPort = "$log_port" Host = "127.0.0.1" >
<LogPath Platform = "$work/logs/platform" Gmt = "$work/logs/gmt" Tmp = "$work/logs/tmp" >
<Stats Port = "$stats_port" Host = "127.0.0.1" >
EOF
"$bin/scribehall" "$work/scribehall.conf" >"$work/scribehall.out" 2>&1 &
scribehall_pid=$!
if ! wait_for_text "$work/scribehall.out" "Enter main loop" 30 "$scribehall_pid"; then
  echo "scribehall did not start; see $work/scribehall.out" >&2
  exit 1
fi

arena_port=$(free_port tcp)
world_block=""
for key in "${world_keys[@]}"; do world_block+=" ${key%%=*} = \"${key#*=}\""; done
cat >"$work/arena.conf" <<EOF
<LogLevel Screen = "2" >
<Listen Host = "127.0.0.1" Port = "$arena_port" >
<World DataDirectory = "$bin/arena-data"$world_block >
<Login Library = "$bin/libqvdec_arena.so" MaxAgeSeconds = "600" >
<Database Socket = "$db_socket" User = "orvo_test" Name = "orvo_test" PasswordFile = "$db_dir/password" >
<LogCenter Host = "127.0.0.1" Port = "$log_port" >
EOF
ulimit -n 65536 2>/dev/null || true
# In the work folder: what the server writes where it runs (the profiler's output) stays there.
(cd "$work" && exec "$bin/arena" "$work/arena.conf") >"$work/arena.out" 2>&1 &
arena_pid=$!
if ! wait_for_text "$work/arena.out" "ready on" 30 "$arena_pid"; then
  echo "the arena did not start; see $work/arena.out" >&2
  exit 1
fi

"$bin/arenabots" --port "$arena_port" --bots "$bots" --seconds "$seconds" --hold \
  --key "$bin/arena-data/arena_signing_key.pem" --foreign-key "$bin/arena-data/arena_foreign_key.pem" \
  "${bot_args[@]}" >"$work/bots.out" 2>&1 &
bots_pid=$!
if ! wait_for_text "$work/bots.out" '^{' $((seconds + 120)) "$bots_pid"; then
  echo "the bots gave no report; see $work/bots.out" >&2
  exit 1
fi
bots_status=0
# The bots stay connected: the stop must save every online player.
kill -TERM "$arena_pid"
arena_status=0
wait "$arena_pid" || arena_status=$?
arena_pid=""
wait "$bots_pid" || bots_status=$?
bots_pid=""
kill -TERM "$scribehall_pid"
wait "$scribehall_pid" || true
scribehall_pid=""

players_saved=$(MYSQL_PWD=$(cat "$db_dir/password") mariadb --no-defaults -S "$db_socket" -u orvo_test -N \
  -e "SELECT COUNT(*) FROM players" orvo_test)
db_pid=$(cat "$db_dir/mariadbd.pid" 2>/dev/null || echo 0)
report=$(grep '^{' "$work/bots.out" | tail -1)
python3 - "$report" "$players_saved" "$log_root" "$db_socket" "$keep" "$db_pid" <<'EOF'
import json, sys
report = json.loads(sys.argv[1])
report["players_saved"] = int(sys.argv[2])
report["log_root"] = sys.argv[3]
report["db_socket"] = sys.argv[4]
if sys.argv[5] == "1":
    report["db_pid"] = int(sys.argv[6])
    report["db_name"] = "orvo_test"
print(json.dumps(report))
EOF
if [ "$arena_status" != 0 ] || [ "$bots_status" != 0 ]; then exit 1; fi
