#!/usr/bin/env bash
# Checks that the controller's includes point one way:
#   public headers (include/tarnex/controller/)  include no private header
#   src/store_parts/  the store steps: public headers and each other
#   src/handlers/     the HTTP API's handlers: public headers, store parts and each other
#   src/session/      the agent session: public headers, store parts and each other
#   src/net/ and the files at src/ (router, bridge, start-up, transport): what they need
# Handlers and session are siblings: neither includes the other. Prints every arrow between
# two layers with its count, then each include that breaks the rule; fails when there is one.
# Usage: scripts/controller-layers.sh [repository root]
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
controller=$root/tarnex-controller

# The layer of a file, from its path relative to tarnex-controller/.
layer_of_file() {
  case "$1" in
    include/tarnex/controller/*) echo public ;;
    src/store_parts/*) echo store_parts ;;
    src/handlers/*) echo handlers ;;
    src/session/*) echo session ;;
    src/net/*) echo net ;;
    src/*) echo top ;;
    *) echo other ;;
  esac
}

# The layer of a quoted include as it is spelled; "external" for other libraries.
layer_of_include() {
  case "$1" in
    tarnex/controller/*) echo public ;;
    tarnex/*) echo external ;;
    store_parts/*) echo store_parts ;;
    handlers/*) echo handlers ;;
    session/*) echo session ;;
    net/*) echo net ;;
    *) echo top ;;
  esac
}

allowed() {
  local from=$1 to=$2
  [[ $to == external || $to == public ]] && return 0
  case "$from" in
    public) return 1 ;;
    store_parts) [[ $to == store_parts ]] ;;
    handlers) [[ $to == store_parts || $to == handlers ]] ;;
    session) [[ $to == store_parts || $to == session ]] ;;
    *) return 0 ;;
  esac
}

arrows=$(mktemp)
broken=$(mktemp)
trap 'rm -f "$arrows" "$broken"' EXIT

cd "$controller"
while IFS= read -r file; do
  from=$(layer_of_file "$file")
  while IFS= read -r included; do
    to=$(layer_of_include "$included")
    [[ $to == external ]] && continue
    echo "$from -> $to" >>"$arrows"
    allowed "$from" "$to" || echo "$file includes \"$included\" ($from -> $to)" >>"$broken"
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find include src -name '*.h' -o -name '*.cpp' | sort)

echo "arrows between layers (count):"
sort "$arrows" | uniq -c | sed 's/^/  /'
if [[ -s $broken ]]; then
  echo "includes against the layers:"
  sed 's/^/  /' "$broken"
  exit 1
fi
echo "no include points back"
