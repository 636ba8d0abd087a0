#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing corvath needs.
# Safe to run again: apt-get install leaves packages that are already present alone.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build lld pkg-config make git ca-certificates
  libexpected-dev libsqlite3-dev libssl-dev libboost1.81-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  sqlite3 openssl curl procps python3 time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
