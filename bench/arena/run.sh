#!/usr/bin/env bash
# The arena under growing load: bots on this machine, N increasing; each step is one scripts/arena.sh
# run (private MariaDB, log center and server). Prints one line per step: the tick rate, the p50 and
# p99 tick in wall time and in the world thread's own CPU, CPU per player-tick (server process CPU /
# (players x ticks)), frames per second through the server (bots' sent + received over the run) and
# the server's peak memory. A step is "ok" at >= 19.5 Hz with a wall p99 <= 50 ms; the run goes on while
# the world thread's CPU p99 stays within 50 ms (on a machine shared with other work the wall time
# passes first), and ends with the largest N by each measure.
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
best_cpu=""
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
cpu_ok = r["tick_cpu_p99_ms"] <= 50 and r["errors"] == 0
print("%6d %7.2f %9.2f %9.2f %9.2f %9.2f %11.1f %10.0f %9.1f %s %s" % (
    r["bots"], r["tick_hz"], r["tick_p50_ms"], r["tick_p99_ms"], r["tick_cpu_p50_ms"], r["tick_cpu_p99_ms"],
    per_player_tick, frames, r["server_peak_rss_mb"], "ok" if ok else "over", "cpu-ok" if cpu_ok else "cpu-over"))
PY
)
  echo "$line"
  case "$line" in *" ok "*) best=$n ;; esac
  case "$line" in
    *cpu-ok) best_cpu=$n ;;
    *) break ;;
  esac
done
echo "largest N at 20 Hz with p99 <= 50 ms: ${best:-none}"
echo "largest N with the world thread's CPU p99 <= 50 ms: ${best_cpu:-none}"
