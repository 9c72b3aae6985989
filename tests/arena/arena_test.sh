#!/usr/bin/env bash
# 50 bots for 10 seconds, 5 of them resetting their connection half way, 100 junk connections during
# the run, a token of a foreign key, the script profiler switched on and off by admin requests; the
# server is stopped with SIGTERM while the bots are connected.
# Everything runs in a fresh folder under /tmp with private ports and a private MariaDB, removed after
# a passing run and kept (its path printed) after a failing one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/arena-test.XXXXXX)
finish() {
  status=$?
  "$root/scripts/mariadb-test-server.sh" stop "$work/mariadb" >/dev/null 2>&1 || true
  if [ "$status" = 0 ]; then rm -rf "$work"; else echo "kept for inspection: $work" >&2; fi
}
trap finish EXIT

report=$("$root/scripts/arena.sh" --bots 50 --seconds 10 --keep --work "$work" \
  -- --junk 100 --abrupt 5 --profile --scores "$work/scores.txt" | tail -1)
echo "$report"
MYSQL_PWD=$(cat "$work/mariadb/password") mariadb --no-defaults -S "$work/mariadb/mariadbd.sock" -u orvo_test -N \
  -e "SELECT user_id, score FROM players ORDER BY score DESC, user_id" orvo_test >"$work/saved.txt"
python3 "$root/tests/arena/check.py" "$report" "$work/scores.txt" "$work/saved.txt" "$work/logs/platform" \
  "$work"/arena_profile_*.txt
