#!/usr/bin/env bash
# Full-disk probe: the controller's data directory lives on a small tmpfs that a filler file
# fills to within a random few KiB twice a round: before a command job is queued through the API,
# and again before the real `corvath agent start --once` runs, so that the disk runs out at
# different moments of the session. What the controller and the agent say
# must match what the store kept:
#   - a job answered 201 is stored, and one that is stored was answered 201;
#   - an agent that exits 0 while a task waited for it added one stored success;
#   - the controller keeps answering /healthz, and the database passes its integrity check.
# A last round with the filler removed must succeed end to end, and within the sweep's period
# every task that was handed out and whose session ended is finished.
#
#   bench/soak/full_disk_probe.sh path/to/corvath [rounds]    (30 rounds by default)
#
# Needs root (it mounts a tmpfs inside a temporary directory), curl, jq and sqlite3. Loopback only.
set -euo pipefail
source "$(dirname "$(realpath "$0")")/probe_controller.sh"

corvath=$(realpath "$1")
rounds=${2:-30}
if [[ $(id -u) != 0 ]]; then
  echo "full_disk_probe: needs root to mount a tmpfs" >&2
  exit 2
fi
work=$(mktemp -d)
cleanup() {
  kill_controller
  umount "$work/disk" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir disk
mount -t tmpfs -o size=8m tmpfs disk

db=disk/ctl/controller/tarnex.db

succeeded() { sqlite3 "file:$db?mode=ro" "SELECT count(*) FROM job_targets WHERE status = 'success'"; }
waiting() { sqlite3 "file:$db?mode=ro" "SELECT count(*) FROM task_assignments WHERE waiting = 1"; }
job_stored() { sqlite3 "file:$db?mode=ro" "SELECT count(*) FROM jobs WHERE id = '$1'"; }

# Fills the tmpfs and then gives back `free_kb` KiB of it.
fill_leaving() {
  rm -f disk/fill
  dd if=/dev/zero of=disk/fill bs=4k status=none 2>/dev/null || true
  truncate -s "-$1K" disk/fill
}

"$corvath" controller init --data-dir disk/ctl >init.out
admin=$(sed -n 's/^admin token: //p' init.out)
start_controller disk/ctl
token=$("$corvath" enroll-token create --data-dir disk/ctl)
"$corvath" agent init --url "$url" --token "$token" --name probe --data-dir ag >/dev/null
agent=$(curl -sf -H "Authorization: Bearer $admin" "$url/api/agents" | jq -r '.[0].id')

# One round: queue a job, run the agent once, and count every disagreement.
answered_201=0
answer_disagrees=0
exit_zero=0
exit_zero_not_stored=0
controller_down=0
round() {
  local job=$1
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $admin" \
    -H 'Content-Type: application/json' -X POST "$url/api/jobs/command" \
    -d "{\"job_id\":\"$job\",\"target_agent_ids\":[\"$agent\"],\"program\":\"/bin/sh\",\
\"args\":[\"-c\",\"echo $job\"],\"timeout_seconds\":30,\"confirmed_high_risk\":true}" || true)
  local stored
  stored=$(job_stored "$job")
  if [[ "$status" == 201 ]]; then answered_201=$((answered_201 + 1)); fi
  if [[ "$status" == 201 && "$stored" != 1 ]] || [[ "$status" != 201 && "$stored" != 0 ]]; then
    answer_disagrees=$((answer_disagrees + 1))
    echo "round $job: answered $status, stored $stored" >&2
  fi
  local before queued agent_exit=0
  fill_leaving $((RANDOM % 48))
  before=$(succeeded)
  queued=$(waiting)
  timeout 120 "$corvath" agent start --data-dir ag --once >/dev/null 2>>agent.err || agent_exit=$?
  if [[ "$agent_exit" == 0 && "$queued" -gt 0 ]]; then
    exit_zero=$((exit_zero + 1))
    if [[ $(succeeded) -le "$before" ]]; then
      exit_zero_not_stored=$((exit_zero_not_stored + 1))
      echo "round $job: agent exited 0, no success stored" >&2
    fi
  fi
  if ! curl -sf "$url/healthz" >/dev/null; then
    controller_down=$((controller_down + 1))
    echo "round $job: the controller does not answer" >&2
    start_controller disk/ctl
  fi
  last_agent_exit=$agent_exit
  last_status=$status
}

for n in $(seq 1 "$rounds"); do
  fill_leaving $((RANDOM % 192))
  round "job-full-$n"
done

rm -f disk/fill
fill_leaving() { :; }
round "job-after"
recovered=0
if [[ "$last_status" == 201 && "$last_agent_exit" == 0 ]]; then recovered=1; fi
# Handed out, no session open, not finished: the sweep retries the finishes the full disk refused.
unfinished() {
  sqlite3 "file:$db?mode=ro" "SELECT count(*) FROM job_targets t JOIN task_assignments a
    ON a.job_id = t.job_id AND a.agent_id = t.agent_id WHERE a.waiting = 0 AND t.status = 'running'"
}
left_open=$(unfinished)
for _ in $(seq 1 150); do
  left_open=$(unfinished)
  [[ "$left_open" == 0 ]] && break
  sleep 0.2
done
integrity=$(sqlite3 "file:$db?mode=ro" "PRAGMA integrity_check")

echo "rounds=$rounds answered_201=$answered_201 answer_disagrees=$answer_disagrees agent_exit_0_with_task=$exit_zero" \
  "agent_exit_0_result_not_stored=$exit_zero_not_stored controller_down=$controller_down" \
  "recovered=$recovered (answer $last_status, agent exit $last_agent_exit) handed_out_unfinished=$left_open" \
  "integrity=$integrity"
[[ "$left_open" == 0 && "$answer_disagrees" == 0 && "$exit_zero_not_stored" == 0 && "$controller_down" == 0 && "$recovered" == 1 \
  && "$integrity" == ok ]]
