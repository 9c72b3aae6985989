#!/usr/bin/env bash
# Installs what is missing, builds the log center and starts it on the shipped configuration
# (conf/scribehall.conf, UDP port 6029, logs under build/logs). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target scribehall logsend
exec build/bin/scribehall "$@"
