# Sourced by the daemon_*.sh benchmarks: one development coordinator and one runner against it,
# in a temporary folder. Both are stopped, and the folder removed unless KEEP is set, on exit.
#
#   start_runner_bed NAME CHECK_INTERVAL COORDINATOR_ARG...
#
# starts `$BUILD/dev-coordinator COORDINATOR_ARG...` and the runner (`$RUNNER`, default
# `$BUILD/brelmoth-code-runner`) with a host-shell runner named NAME, and sets `work` (the
# folder; the coordinator's output is in $work/coordinator.out), `coordinator_pid` and
# `runner_pid`. The runner takes `slots` jobs at once (default 1; set it before the call): its
# `concurrent` and its `request_concurrency`.

BUILD=${BUILD:-build}
work=""
coordinator_pid=""
runner_pid=""
slots=${slots:-1}

# Under `set -e` a stopped process's status would end the trap before the folder is removed.
stop_runner_bed() {
  if [ -n "$runner_pid" ]; then kill -TERM "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null || true; fi
  if [ -n "$coordinator_pid" ]; then kill "$coordinator_pid" 2>/dev/null && wait "$coordinator_pid" 2>/dev/null || true; fi
  if [ -n "$work" ] && [ -z "${KEEP:-}" ]; then rm -rf "$work"; fi
}

start_runner_bed() {
  local name=$1 interval=$2
  shift 2
  work=$(mktemp -d "${TMPDIR:-/tmp}/brelmoth-$name.XXXXXX")
  trap stop_runner_bed EXIT
  "$BUILD/dev-coordinator" "$@" >"$work/coordinator.out" &
  coordinator_pid=$!
  for _ in $(seq 100); do [ -s "$work/coordinator.out" ] && break; sleep 0.1; done
  # A token of the length the coordinator hands out: NAME-runner-token-, padded with zeros.
  local token="$name-runner-token-0000000000000000000000000000000000000000000"
  cat >"$work/config.toml" <<TOML
concurrent = $slots
check_interval = $interval

[[runners]]
name = "$name"
url = "$(head -n1 "$work/coordinator.out")"
token = "bcrt_${token:0:43}"
executor = "shell"
request_concurrency = $slots
builds_dir = "$work/builds"
TOML
  chmod 600 "$work/config.toml"
  "${RUNNER:-$BUILD/brelmoth-code-runner}" run --config "$work/config.toml" \
    --log-file "$work/runner.log" &
  runner_pid=$!
}
