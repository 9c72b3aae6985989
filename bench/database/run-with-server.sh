#!/usr/bin/env bash
# Runs a command with a private MariaDB server (scripts/mariadb-test-server.sh) named to it by the
# LUAHOST_DB_* variables, and stops the server afterwards, whatever the command's outcome.
#
#     bench/database/run-with-server.sh DIR SOCKET command [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server="$here/../../scripts/mariadb-test-server.sh"
dir=$(realpath -m "$1")
socket=$(realpath -m "$2")
shift 2
trap '"$server" stop "$dir"' EXIT
"$server" start "$dir" "$socket"
export LUAHOST_DB_SOCKET="$socket" LUAHOST_DB_USER=orvo_test LUAHOST_DB_NAME=orvo_test
export LUAHOST_DB_PASSWORD_FILE="$dir/password"
"$@"
