#!/usr/bin/env bash
# A private MariaDB server for the tests and benchmarks: its own data directory, a unix socket, no
# network, nothing shared with a system server.
#
#     scripts/mariadb-test-server.sh start   DIR SOCKET   fresh test database, server running
#     scripts/mariadb-test-server.sh restart DIR SOCKET   same data and password, new server process
#     scripts/mariadb-test-server.sh stop    DIR          stops the server of DIR (no-op when none)
#
# DIR holds the data directory (made by mariadb-install-db on first use and reused after), a private
# temporary directory (the shared /tmp is not safe from other servers' installs and clean-ups), the pid
# file, the error log and the file "password" (mode 600) with the password of the test account
# orvo_test@localhost, made at the first start. The account owns the database orvo_test, which every
# start (not restart) drops and creates empty.
set -euo pipefail

command=${1:-}
dir=${2:-}
socket=${3:-}
if [ -z "$command" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|restart|stop DIR [SOCKET]" >&2
  exit 2
fi
mkdir -p "$dir/tmp"
dir=$(cd "$dir" && pwd)
# mariadbd works in its data directory: paths handed to it must be absolute.
if [ -n "$socket" ]; then socket=$(realpath -m "$socket"); fi
pidfile="$dir/mariadbd.pid"

# mariadbd refuses to run as root unless told to.
user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--user=root); fi

stop_server() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "mariadbd $pid did not stop in 15 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.2
    fi
  fi
  rm -f "$pidfile"
}

install_data() {
  rm -rf "$dir/data"
  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "${user_args[@]}" --skip-test-db \
      --auth-root-authentication-method=socket --skip-name-resolve >"$dir/install.log" 2>&1; then
    echo "mariadb-install-db failed; see $dir/install.log" >&2
    tail -20 "$dir/install.log" >&2
    exit 1
  fi
}

# Starts mariadbd and waits until the test account can log in (the init file has run by then);
# false when the server exits or does not become ready.
launch() {
  local password=$1
  rm -f "$socket"
  mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "${user_args[@]}" --socket="$socket" --skip-networking \
    --pid-file="$pidfile" --log-error="$dir/error.log" --init-file="$dir/init.sql" \
    --innodb-buffer-pool-size=32M --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
    --skip-log-bin --character-set-server=utf8mb4 >/dev/null 2>&1 &
  local pid=$!
  echo "$pid" >"$pidfile"
  for _ in $(seq 1 600); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "mariadbd exited during start; the end of $dir/error.log:" >&2
      tail -20 "$dir/error.log" >&2
      rm -f "$pidfile"
      return 1
    fi
    if [ -S "$socket" ] && MYSQL_PWD="$password" mariadb --no-defaults -S "$socket" -u orvo_test \
        -e "SELECT 1" orvo_test >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  echo "mariadbd did not become ready in 30 s; the end of $dir/error.log:" >&2
  tail -20 "$dir/error.log" >&2
  stop_server
  return 1
}

start_server() {
  local fresh=$1
  if [ -z "$socket" ]; then echo "$0: no socket path given" >&2; exit 2; fi
  mkdir -p "$(dirname "$socket")"
  stop_server
  local reused=1
  if [ ! -d "$dir/data/mysql" ]; then
    install_data
    reused=0
  fi
  if [ ! -s "$dir/password" ]; then
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$dir/password")
  fi
  local password
  password=$(cat "$dir/password")
  # Runs at server start; holds the password, so it is private to the owner like the password file.
  (
    umask 077
    {
      echo "CREATE USER IF NOT EXISTS 'orvo_test'@'localhost';"
      echo "ALTER USER 'orvo_test'@'localhost' IDENTIFIED BY '$password';"
      if [ "$fresh" = 1 ]; then echo "DROP DATABASE IF EXISTS orvo_test;"; fi
      echo "CREATE DATABASE IF NOT EXISTS orvo_test;"
      echo "GRANT ALL PRIVILEGES ON orvo_test.* TO 'orvo_test'@'localhost';"
    } >"$dir/init.sql"
  )
  launch "$password" && return 0
  # Data left by another server version or a damaged directory: begin again on a new one.
  if [ "$reused" = 1 ] && [ "$fresh" = 1 ]; then
    echo "starting again on a new data directory" >&2
    install_data
    launch "$password" && return 0
  fi
  exit 1
}

case "$command" in
  start) start_server 1 ;;
  restart) start_server 0 ;;
  stop) stop_server ;;
  *) echo "usage: $0 start|restart|stop DIR [SOCKET]" >&2; exit 2 ;;
esac
