#!/usr/bin/env bash
# The runner's CPU for one job with a big log: one runner takes one job from a development
# coordinator whose script prints MIB MiB of log lines (default 100) through the host-shell
# executor; the whole log is masked, stored and uploaded. Prints the runner's CPU time (user and
# system, all its threads; the job's own processes not counted) from hand-out to the final
# update, and the wall time.
#
#   bench/daemon_biglog.sh [mib]   (default 100; uses build/, or $BUILD; $RUNNER: another runner)
set -euo pipefail

BUILD=${BUILD:-build}
mib=${1:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/brelmoth-biglog.XXXXXX")
coordinator_pid=""
runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill -TERM "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null
  [ -n "$coordinator_pid" ] && kill "$coordinator_pid" 2>/dev/null && wait "$coordinator_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

"$BUILD/dev-coordinator" --big-log "$mib" >"$work/coordinator.out" &
coordinator_pid=$!
for _ in $(seq 100); do [ -s "$work/coordinator.out" ] && break; sleep 0.1; done
cat >"$work/config.toml" <<TOML
concurrent = 1
check_interval = 1

[[runners]]
name = "big-log"
url = "$(head -n1 "$work/coordinator.out")"
token = "bcrt_biglog-runner-token-00000000000000000000000"
executor = "shell"
builds_dir = "$work/builds"
TOML
chmod 600 "$work/config.toml"
"${RUNNER:-$BUILD/brelmoth-code-runner}" run --config "$work/config.toml" \
  --log-file "$work/runner.log" &
runner_pid=$!

# User and system time of the runner's threads, live and ended, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$runner_pid/stat"; }
wait_for() {
  for _ in $(seq 6000); do
    grep -q "^$1" "$work/coordinator.out" && return 0
    kill -0 "$runner_pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "no \"$1\" from the coordinator" >&2
  exit 1
}
wait_for handed
start_ticks=$(ticks)
start_ns=$(date +%s%N)
wait_for finished
end_ticks=$(ticks)
end_ns=$(date +%s%N)
hz=$(getconf CLK_TCK)
awk -v t="$((end_ticks - start_ticks))" -v hz="$hz" -v ns="$((end_ns - start_ns))" -v mib="$mib" 'BEGIN {
  printf "%d MiB job: runner CPU %.2f s (user+sys), wall %.2f s\n", mib, t / hz, ns / 1e9;
}'
