#!/usr/bin/env bash
# The hostile scenarios and the fleet burst against two controller builds, A and B, interleaved:
# each scenario runs on one build and then at once on the other (A first for odd scenarios, B
# first for even ones), so that a change in the machine's load weighs on both alike. Every run's
# output goes to a file of its own; a summary of the verdicts and the load averages follows.
#
# Usage: bench/controller/hostile_ab.sh A_CORVATH [B_CORVATH]   (one build alone: its runs only)
# Environment (all optional):
#   BENCH_BIN   the directory of the built bench tools (default build/bench/bench)
#   SECONDS_EACH  how long each attack runs (default 120); QUIET_SECONDS the quiet measure (20)
#   SCENARIOS   the hostile_hold_bench scenarios (default: all but trickle and idle); upgrades-sync
#               syncs on the disk of the scratch directory: set CORVATH_BENCH_DIR to a real disk;
#               refused-addresses and silent-tls measure memory alone and take no --seconds
#   BURST_AGENTS  agents of the fleet burst (default 10000; 0 skips it); BURST_SECONDS (60)
#   OUT         where the outputs go (default build/hostile-ab/<date-time>)
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 A_CORVATH [B_CORVATH]" >&2
  exit 2
fi
a=$(realpath "$1")
b=
sides="A"
if [[ $# -eq 2 ]]; then
  b=$(realpath "$2")
  sides="A B"
fi
bin=${BENCH_BIN:-build/bench/bench}
seconds=${SECONDS_EACH:-120}
quiet=${QUIET_SECONDS:-20}
scenarios=${SCENARIOS:-"keepalive-1 keepalive-64 hellos bodies pipeline own-key heads-500 heads-1000 heads-2000 upgrades upgrades-sync named-own refused-heads refused-heads-ws refused-heads-tls refused-addresses silent-tls"}
burst_agents=${BURST_AGENTS:-10000}
burst_seconds=${BURST_SECONDS:-60}
out=${OUT:-build/hostile-ab/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
for tool in hostile_hold_bench fleet_load; do
  [[ -x "$bin/$tool" ]] || { echo "$bin/$tool is not built" >&2; exit 2; }
done
echo "A: $a" | tee "$out/summary.txt"
[[ -n "$b" ]] && echo "B: $b" | tee -a "$out/summary.txt"

# One run: side, what runs, then the command; its output goes to <side>-<what>.txt and its verdict
# lines to the summary.
run() {
  local side=$1 what=$2
  local file="$out/$side-$what.txt"
  shift 2
  local before
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "-- $side $what (load $before)" | tee -a "$out/summary.txt"
  "$@" >"$file" 2>&1 || true
  grep -E "genuine work:|goals met|GOALS MISSED|memory left by|TLS against plain|identity-stage|data-stage failures|refused at the upgrade|refused after the proof|sessions failed|other failures|operator requests failed|load average at the end|cannot set" \
    "$file" | sed 's/^/   /' | tee -a "$out/summary.txt" || true
}

n=0
for scenario in $scenarios; do
  n=$((n + 1))
  order=$sides
  (( n % 2 == 0 )) && [[ -n "$b" ]] && order="B A"
  for side in $order; do
    binary=$a
    [[ $side == B ]] && binary=$b
    run "$side" "$scenario" "$bin/hostile_hold_bench" --corvath "$binary" --scenarios "$scenario" \
      --seconds "$seconds" --quiet-seconds "$quiet"
  done
done
if (( burst_agents > 0 )); then
  for side in $sides; do
    binary=$a
    [[ $side == B ]] && binary=$b
    run "$side" burst "$bin/fleet_load" --corvath "$binary" --agents "$burst_agents" --burst \
      --duration-seconds "$burst_seconds" --grace-seconds 30
  done
fi
echo "outputs in $out"
