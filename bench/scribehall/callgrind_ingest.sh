#!/usr/bin/env bash
# Instructions per line of the log center's receive loop beside the bare ENet receiver's, under callgrind:
# the figure that wall time on a busy machine cannot give. Each receiver runs under callgrind on its own
# loopback port; its counters are zeroed once it listens, so start-up stays out. The bare receiver ends
# on its own once its senders have left (its shutdown is a few calls); scribehall's counters are dumped
# once logsend has every line acknowledged and the writer had a pass to write them. scribehall's receive loop is its main thread (thread 1
# of --separate-threads); its writer's instructions per line are shown beside it.
#
#   bench/scribehall/callgrind_ingest.sh [BUILD_DIR] [LINES] [SIZES]   (defaults: build 100000 "40 100 300")
#
# SCRIBEHALL=PATH measures another scribehall build instead of BUILD_DIR's.
set -euo pipefail
build=$(realpath "${1:-build}")
lines=${2:-100000}
sizes=${3:-40 100 300}
scribehall=${SCRIBEHALL:-$build/bin/scribehall}
bare=$build/bench/bench_bare_receiver
logsend=$build/bin/logsend
work=$(mktemp -d /tmp/callgrind_ingest.XXXXXX)
trap 'rm -rf "$work"' EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Retries a callgrind_control command until the tool answers (its FIFO may not be there yet).
control() {
    for _ in $(seq 50); do
        callgrind_control "$1" "$2" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    echo "callgrind_control $1 $2 failed" >&2
    return 1
}

summary() { awk '/^summary:/ {print $2}' "$1"; }

# measure KIND SIZE: runs one receiver under callgrind; prints the instructions of each thread of the
# dump, the receive loop first.
measure() {
    local kind=$1 size=$2 dir=$work/$1-$2 port pid
    mkdir -p "$dir"
    port=$(free_port)
    if [ "$kind" = bare ]; then
        valgrind --tool=callgrind --callgrind-out-file="$dir/out" "$bare" "$port" "$lines" >"$dir/receiver.log" 2>&1 &
    else
        printf '<LogLevel Screen = "1" >\n<Listen WorldServerPort = "%s" Host = "127.0.0.1" >\n<LogPath Platform = "%s" Gmt = "%s" >\n' \
            "$port" "$dir/logs/platform" "$dir/logs/gmt" >"$dir/scribehall.conf"
        valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$dir/out" "$scribehall" \
            "$dir/scribehall.conf" >"$dir/receiver.log" 2>&1 &
    fi
    pid=$!
    for _ in $(seq 300); do
        grep -q "ready\|Enter main loop" "$dir/receiver.log" 2>/dev/null && break
        sleep 0.1
    done
    control -z "$pid"
    if ! "$logsend" -p "$port" -w 60 --load "$lines" --size "$size" --connections 4 --names 8 bench >"$dir/sender.log" 2>&1; then
        echo "logsend failed: $(cat "$dir/sender.log")" >&2
        exit 1
    fi
    if [ "$kind" = bare ]; then
        wait "$pid"
        summary "$dir/out"
    else
        sleep 1
        control -d "$pid"
        kill -TERM "$pid"
        wait "$pid" || true
        # Thread 1 first, then the busiest other thread (the writer).
        echo "$(summary "$dir/out.1-01") $(for f in "$dir"/out.1-0[2-9]; do summary "$f"; done | sort -rn | head -1)"
    fi
}

printf '%5s | %12s %12s %12s | %8s\n' size "bare Ir/l" "recv Ir/l" "writer Ir/l" "recv/bare"
for size in $sizes; do
    a=$(measure bare "$size")
    read -r recv writer <<<"$(measure hall "$size")"
    awk -v s="$size" -v n="$lines" -v a="$a" -v r="$recv" -v w="$writer" \
        'BEGIN { printf "%5d | %12.0f %12.0f %12.0f | %8.2f\n", s, a / n, r / n, w / n, r / a }'
done
