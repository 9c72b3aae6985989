#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  liblua5.3-dev lua5.3 lua-cjson
  libjemalloc-dev
  libenet-dev
  zlib1g-dev
  libssl-dev openssl
  libmsgpack-dev
  libmariadb-dev mariadb-server
  libmicrohttpd-dev python3-prometheus-client curl
  libcurl4-openssl-dev clickhouse-server
  libgtest-dev libgmock-dev libbenchmark-dev
  darts
  clang libfuzzer-14-dev
  tzdata procps util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
