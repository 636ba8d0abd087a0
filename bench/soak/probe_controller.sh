# Shared by the probes in this folder (sourced, not run): a controller on a free loopback port.
# Expects `corvath`; sets `port`, `url` and `controller_pid`.

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port"
controller_pid=

# Starts the controller on the data directory $1 and waits for /healthz.
start_controller() {
  "$corvath" controller start --host 127.0.0.1 --port "$port" --data-dir "$1" --external-url "$url" \
    >>controller.out 2>>controller.err &
  controller_pid=$!
  for _ in $(seq 1 200); do
    if curl -sf "$url/healthz" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "controller did not start" >&2
  exit 1
}

# Kills the controller, if one runs, and waits for it quietly.
kill_controller() {
  if [[ -n "$controller_pid" ]]; then
    kill -9 "$controller_pid" 2>/dev/null || true
    wait "$controller_pid" 2>/dev/null || true
  fi
}
