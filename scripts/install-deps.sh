#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing corvath needs.
# Safe to run again: apt-get install leaves packages that are already present alone.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build lld pkg-config make git ca-certificates
  libexpected-dev libsqlite3-dev libssl-dev libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  sqlite3 openssl procps python3 time
  chromium
)
# The admin web app's tests run under Node.js (18 or later); a machine that already has node
# and npm from elsewhere keeps them.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ "${#missing[@]}" -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The browser test's npm packages, exactly as the lockfile pins them. The browser itself is
# Debian's chromium above: nothing downloads one. Skipped when this lockfile is installed already.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
stamp="$browser_tests/node_modules/.installed-package-lock.json"
if ! cmp -s "$browser_tests/package-lock.json" "$stamp"; then
  (cd "$browser_tests" && npm ci --no-audit --no-fund)
  cp "$browser_tests/package-lock.json" "$stamp"
fi
