#!/usr/bin/env bash
# Installs the Debian 12 packages that corvath needs, for the purposes asked for:
#   scripts/install-deps.sh                  building and running (what `make demo` needs)
#   scripts/install-deps.sh --for test       and the unit, end-to-end and browser tests
#   scripts/install-deps.sh --for bench      and the benchmarks and load tools
#   scripts/install-deps.sh --for fuzz       and the fuzz targets (clang)
# --for may be given more than once. Only `--for test` reaches the npm registry (the browser
# test's packages); building and running need nothing from it.
# Safe to run again: apt-get install leaves packages that are already present alone.
set -euo pipefail

usage() {
  echo "usage: scripts/install-deps.sh [--for build|test|bench|fuzz]..." >&2
}

for_test=false
for_bench=false
for_fuzz=false
add_purpose() {
  case "$1" in
    build) ;;
    test) for_test=true ;;
    bench) for_bench=true ;;
    fuzz) for_fuzz=true ;;
    *)
      echo "install-deps.sh: unknown purpose: '$1' (expected build, test, bench or fuzz)" >&2
      usage
      exit 2
      ;;
  esac
}
while [ "$#" -gt 0 ]; do
  case "$1" in
    --for)
      if [ "$#" -lt 2 ]; then
        echo "install-deps.sh: --for needs a purpose" >&2
        usage
        exit 2
      fi
      add_purpose "$2"
      shift 2
      ;;
    --for=*)
      add_purpose "${1#--for=}"
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "install-deps.sh: unknown argument: '$1'" >&2
      usage
      exit 2
      ;;
  esac
done

# Building and running: the compiler and build tools, the libraries the executable links, and
# the sqlite3 and openssl tools an operator uses beside it.
packages=(
  build-essential g++ cmake ninja-build lld pkg-config make git ca-certificates
  libexpected-dev libsqlite3-dev libssl-dev libboost1.81-dev
  sqlite3 openssl
)
if [ "$for_test" = true ]; then
  packages+=(libgtest-dev libgmock-dev procps python3 chromium)
  # The admin web app's tests run under Node.js (18 or later); a machine that already has node
  # and npm from elsewhere keeps them.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
if [ "$for_bench" = true ]; then
  # The command benchmarks measure peak memory with time(1); the fleet load's flood is wrk.
  packages+=(libbenchmark-dev time procps wrk)
fi
if [ "$for_fuzz" = true ]; then
  packages+=(clang libclang-rt-14-dev)
fi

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
if [ "$for_test" = true ]; then
  browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  stamp="$browser_tests/node_modules/.installed-package-lock.json"
  if ! cmp -s "$browser_tests/package-lock.json" "$stamp"; then
    (cd "$browser_tests" && npm ci --no-audit --no-fund)
    cp "$browser_tests/package-lock.json" "$stamp"
  fi
fi
