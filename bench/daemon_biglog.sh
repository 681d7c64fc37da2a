#!/usr/bin/env bash
# The runner's CPU for one job with a big log: one runner takes one job from a development
# coordinator whose script prints MIB MiB of log lines (default 100) through the host-shell
# executor; the whole log is masked, stored and uploaded. Prints the runner's CPU time (user and
# system, all its threads; the job's own processes not counted) from hand-out to the final
# update, and the wall time.
#
#   bench/daemon_biglog.sh [mib]   (default 100; uses build/, or $BUILD; $RUNNER: another runner)
set -euo pipefail

mib=${1:-100}
. "$(dirname "$0")/runner_bed.sh"
start_runner_bed biglog 1 --big-log "$mib"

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
