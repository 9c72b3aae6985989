#!/usr/bin/env bash
# The arena under growing load: bots on this machine, N increasing until the world thread's p99 tick
# passes 50 ms or the rate falls under 19.5 Hz; each step is one scripts/arena.sh run (private MariaDB,
# log center and server). Prints one line per step and a summary: the largest N held at 20 Hz, CPU
# per player-tick (server process CPU / (players x ticks)), frames per second through the server
# (bots' sent + received over the run) and the server's peak memory.
#
#     bench/arena/run.sh [SECONDS] [N...]        (default: 20 s; 250 500 1000 2000 3000 4000 5000 6000)
#
# The tick figures come from the server itself (the admin request "stats", from the moment every bot
# is in); tick_cpu_* is the world thread's own CPU per tick, which a machine shared with other work
# does not stretch the way it stretches the wall-clock tick.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
shift || true
steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then steps=(250 500 1000 2000 3000 4000 5000 6000); fi
work=$(mktemp -d /tmp/arena-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

printf "%6s %7s %9s %9s %9s %9s %11s %10s %9s\n" players hz p50_ms p99_ms cpu_p50 cpu_p99 us/plr-tick frames/s peak_mb
best=""
for n in "${steps[@]}"; do
  rm -rf "$work/run"
  if ! report=$("$root/scripts/arena.sh" --bots "$n" --seconds "$seconds" --work "$work/run" \
      --world Npcs=$((n / 5 > 200 ? n / 5 : 200)) -- --threads 4 --encrypt-every 10 | tail -1); then
    echo "step $n failed: $report" >&2
    break
  fi
  line=$(python3 - "$report" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
ticks, players = max(r["server_ticks"], 1), max(r["server_players"], 1)
per_player_tick = r["server_cpu_s"] * 1e6 / (ticks * players)
frames = (r["frames_sent"] + r["frames_received"]) / r["seconds"]
ok = r["tick_hz"] >= 19.5 and r["tick_p99_ms"] <= 50 and r["errors"] == 0
print("%6d %7.2f %9.2f %9.2f %9.2f %9.2f %11.1f %10.0f %9.1f %s" % (
    r["bots"], r["tick_hz"], r["tick_p50_ms"], r["tick_p99_ms"], r["tick_cpu_p50_ms"], r["tick_cpu_p99_ms"],
    per_player_tick, frames, r["server_peak_rss_mb"], "ok" if ok else "over"))
PY
)
  echo "$line"
  case "$line" in
    *ok) best=$n ;;
    *) break ;;
  esac
done
echo "largest N at 20 Hz with p99 <= 50 ms: ${best:-none}"
