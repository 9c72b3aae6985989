#!/usr/bin/env bash
# Runs request.lua in a child luahost and checks that the request failed as a script error, the state
# went on, the process exited 0 and the tracker found no leak.
#
#     run-request.sh <luahost> <address-space bytes or "-"> <request> [luahost options...]
set -uo pipefail
luahost="$1"
space="$2"
request="$3"
shift 3
script="$(dirname "$0")/request.lua"

limit=()
[ "$space" != "-" ] && limit=(prlimit --as="$space")
output="$("${limit[@]}" "$luahost" "$@" "$script" "$request" 2>&1)"
status=$?
echo "$output" | grep -v '^ \|^[a-z_]* *[0-9]' | head -20
[ $status -eq 0 ] || { echo "FAIL: exit status $status"; exit 1; }
grep -q '^state usable$' <<<"$output" || { echo "FAIL: the state did not go on"; exit 1; }
grep -q 'No memory leaks' <<<"$output" || { echo "FAIL: no clean leak report"; exit 1; }
echo "PASS"
