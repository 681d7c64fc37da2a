#!/usr/bin/env bash
# The runner idle: one runner long-polling a development coordinator that always answers "no
# job" (204). Prints the runner's resident memory, the CPU time it used per minute, the job
# requests it made, and per thread how often it woke up and the CPU time it used, per minute and
# per request (with check_interval = 3, about 20 requests a minute).
#
#   bench/daemon_idle.sh [seconds]   (default 60; uses build/, or $BUILD)
set -euo pipefail

seconds=${1:-60}
. "$(dirname "$0")/runner_bed.sh"
start_runner_bed idle 3 --poll-only
sleep 2  # start-up (git check, verification) is not idle time

# CPU time in nanoseconds, summed over the threads (the scheduler's count, finer than ticks).
cpu() { cat /proc/"$runner_pid"/task/*/schedstat | awk '{n += $1} END {printf "%d", n}'; }
# Per thread: its ID, its name, what it waits in now, how often it went to sleep so far (each
# such switch is followed by a wake-up), how often it was preempted while it could have run on,
# and its CPU time in nanoseconds.
switches() {
  for task in /proc/"$runner_pid"/task/*; do
    printf '%s %s %s %s %s\n' "${task##*/}" "$(tr ' ' _ 2>/dev/null <"$task/comm" || echo ?)" \
      "$(cat "$task/wchan" 2>/dev/null || echo ?)" \
      "$(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
              END {print v, n}' "$task/status" 2>/dev/null)" \
      "$(awk '{print $1}' "$task/schedstat" 2>/dev/null)"
  done | sort
}
# The job requests the coordinator answered so far (it prints "polled <count>" for each).
polls() { awk '$1 == "polled" {n = $2} END {print n + 0}' "$work/coordinator.out"; }
switches >"$work/switches.before"
polls_before=$(polls)
before=$(cpu)
sleep "$seconds"
after=$(cpu)
polls_after=$(polls)
switches >"$work/switches.after"
polled=$((polls_after - polls_before))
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
echo "job requests: $polled ($(awk -v p="$polled" -v s="$seconds" 'BEGIN {printf "%.1f", p*60/s}') per minute)"

# A thread that waits for nothing but a poll, a signal or a request wakes once or twice per
# poll (for the poll itself and for its reply). Preemptions are no wake-ups: other work on the
# same cores (here the coordinator) took the processor from a thread that was running.
echo "per minute and per thread (threads started meanwhile are left out); CPU per job request:"
join "$work/switches.before" "$work/switches.after" | awk -v s="$seconds" -v p="$polled" '{
  printf "  thread %s %s (waits in %s): %.0f wake-ups, %.0f preemptions, CPU %.2f ms (%.0f us a request)\n",
    $1, $7, $8, ($9 - $4) * 60 / s, ($10 - $5) * 60 / s, ($11 - $6) / 1e6 * 60 / s,
    (p > 0 ? ($11 - $6) / 1e3 / p : 0) }'
