#!/usr/bin/env bash
# Random-kill probe of the agent's exit status: each round queues a short command job, runs the
# real `corvath agent start --once` against a real controller, SIGKILLs the controller at a
# random moment of the session (before, during or after the task), restarts it and reads what the
# store kept. An agent that exits 0 must have had its result stored; the probe counts the rounds
# where it did not, which must be 0.
#
#   bench/soak/agent_kill_probe.sh path/to/corvath [rounds]    (30 rounds by default)
#
# Loopback only, in a temporary directory; needs curl, jq and sqlite3.
set -euo pipefail
source "$(dirname "$(realpath "$0")")/probe_controller.sh"

corvath=$(realpath "$1")
rounds=${2:-30}
work=$(mktemp -d)
cleanup() {
  kill_controller
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

succeeded() { sqlite3 ctl/controller/tarnex.db "SELECT count(*) FROM job_targets WHERE status = 'success'"; }

api() { curl -sf -H "Authorization: Bearer $admin" -H 'Content-Type: application/json' "$@"; }

"$corvath" controller init --data-dir ctl >init.out
admin=$(sed -n 's/^admin token: //p' init.out)
start_controller ctl
token=$("$corvath" enroll-token create --data-dir ctl)
"$corvath" agent init --url "$url" --token "$token" --name probe --data-dir ag >/dev/null
agent=$(api "$url/api/agents" | jq -r '.[0].id')

exit_zero=0
exit_zero_not_stored=0
for round in $(seq 1 "$rounds"); do
  job="job-probe-$round"
  task_ms=$((RANDOM % 600))
  api -X POST "$url/api/jobs/command" -d "{\"job_id\":\"$job\",\"target_agent_ids\":[\"$agent\"],\
\"program\":\"/bin/sh\",\"args\":[\"-c\",\"sleep 0.$(printf '%03d' "$task_ms")\"],\"timeout_seconds\":30,\
\"confirmed_high_risk\":true}" >/dev/null
  stored_before=$(succeeded)
  "$corvath" agent start --data-dir ag --once >/dev/null 2>>agent.err &
  agent_pid=$!
  # Anywhere from before the session to well after its end (an agent built with sanitizers
  # takes about a second to start).
  kill_ms=$((RANDOM % 3000))
  sleep "$((kill_ms / 1000)).$(printf '%03d' $((kill_ms % 1000)))"
  kill -9 "$controller_pid"
  wait "$controller_pid" 2>/dev/null || true
  agent_exit=0
  wait "$agent_pid" || agent_exit=$?
  # A round killed before its agent connected leaves its job queued, and a later session may run
  # that one first: an agent's exit 0 must add one stored success, whichever job it ran.
  stored=$(succeeded)
  if [[ "$agent_exit" == 0 ]]; then
    exit_zero=$((exit_zero + 1))
    if [[ "$stored" -le "$stored_before" ]]; then exit_zero_not_stored=$((exit_zero_not_stored + 1)); fi
  fi
  start_controller ctl
done

echo "rounds=$rounds agent_exit_0=$exit_zero agent_exit_0_result_not_stored=$exit_zero_not_stored"
[[ "$exit_zero_not_stored" == 0 ]]
