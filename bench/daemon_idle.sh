#!/usr/bin/env bash
# The runner idle: one runner long-polling a development coordinator that always answers "no
# job" (204). Prints the runner's resident memory, the CPU time it used per minute and how often
# each of its threads woke up per minute (with check_interval = 3, 20 polls a minute).
#
#   bench/daemon_idle.sh [seconds]   (default 60; uses build/, or $BUILD)
set -euo pipefail

seconds=${1:-60}
. "$(dirname "$0")/runner_bed.sh"
start_runner_bed idle 3 --poll-only
sleep 2  # start-up (git check, verification) is not idle time

# CPU time in nanoseconds, summed over the threads (the scheduler's count, finer than ticks).
cpu() { cat /proc/"$runner_pid"/task/*/schedstat | awk '{n += $1} END {printf "%d", n}'; }
# Per thread: its ID, what it waits in now, how often it went to sleep so far (each such switch
# is followed by a wake-up) and how often it was preempted while it could have run on.
switches() {
  for task in /proc/"$runner_pid"/task/*; do
    printf '%s %s %s\n' "${task##*/}" "$(cat "$task/wchan" 2>/dev/null || echo ?)" \
      "$(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
              END {print v, n}' "$task/status" 2>/dev/null)"
  done | sort
}
switches >"$work/switches.before"
before=$(cpu)
sleep "$seconds"
after=$(cpu)
switches >"$work/switches.after"
rss_kib=$(awk '/^VmRSS/ {print $2}' "/proc/$runner_pid/status")
hwm_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$runner_pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$runner_pid/status")
# Resident memory counts shared library pages in full; the proportional share and the
# process's own anonymous memory say what this process adds.
pss_kib=$(awk '/^Pss:/ {print $2}' "/proc/$runner_pid/smaps_rollup")
anon_kib=$(awk '/^Anonymous:/ {print $2}' "/proc/$runner_pid/smaps_rollup")
awk -v b="$before" -v a="$after" -v s="$seconds" -v rss="$rss_kib" \
    -v hwm="$hwm_kib" -v th="$threads" -v pss="$pss_kib" -v anon="$anon_kib" 'BEGIN {
  printf "idle runner over %d s: resident %.2f MiB (peak %.2f MiB), %d threads\n", s, rss/1024, hwm/1024, th;
  printf "proportional share %.2f MiB, anonymous %.2f MiB\n", pss/1024, anon/1024;
  printf "CPU: %.1f ms in total, %.2f ms per minute\n", (a-b)/1e6, (a-b)/1e6*60/s;
}'
# A thread that waits for nothing but a poll, a signal or a request wakes once or twice per
# poll (for the poll itself and for its reply). Preemptions are no wake-ups: other work on the
# same cores (here the coordinator) took the processor from a thread that was running.
echo "wake-ups per minute, per thread (threads started meanwhile are left out):"
join "$work/switches.before" "$work/switches.after" | awk -v s="$seconds" '{
  printf "  thread %s (waits in %s): %.0f wake-ups, %.0f preemptions\n", $1, $5,
    ($6 - $3) * 60 / s, ($7 - $4) * 60 / s }'
