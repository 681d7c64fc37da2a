#!/usr/bin/env bash
# Memory over many jobs: one runner takes N trivial jobs (`true`, no git) from a development
# coordinator, SLOTS at a time; with --faults the coordinator fails some of the runner's
# requests (cmd/dev-coordinator says which), so that jobs wait in retries. Prints the runner's
# resident size, anonymous memory and threads after every hundredth job, how much the memory
# grew from job 100 to the last (which should stay flat: what a job leaves behind adds up over a
# runner's life), and the jobs per second from job 100 to the last.
#
#   bench/daemon_jobs.sh [jobs] [slots] [--faults]   (default 2000 and 8; uses build/, or
#                                                     $BUILD; $RUNNER: another runner)
set -euo pipefail

jobs=${1:-2000}
slots=${2:-8}
faults=${3:-}
. "$(dirname "$0")/runner_bed.sh"
start_runner_bed jobs 1 --jobs "$jobs" $faults

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$runner_pid/${2:-status}"; }
echo "runner at $slots slots, $jobs jobs${faults:+, coordinator faults}"
echo "jobs  resident MiB  anonymous MiB  threads"
seen=1  # the URL line
started=$SECONDS
first_rss="" first_anon="" first_time="" rss="" anon=""
while [ "${done_jobs:-0}" -lt "$jobs" ]; do
  if [ $((SECONDS - started)) -gt $((jobs / 2 + 120)) ]; then
    echo "the runner stopped taking jobs" >&2
    exit 1
  fi
  lines=$(wc -l <"$work/coordinator.out")
  if [ "$lines" -le "$seen" ]; then
    sleep 0.05
    continue
  fi
  seen=$((seen + 1))
  done_jobs=$(sed -n "${seen}p" "$work/coordinator.out" | awk '{print $2}')
  now=$EPOCHREALTIME
  rss=$(kib VmRSS)
  anon=$(kib Anonymous smaps_rollup)
  threads=$(kib Threads)
  printf '%5d  %12.2f  %13.2f  %7d\n' "$done_jobs" "$(echo "$rss/1024" | bc -l)" \
    "$(echo "$anon/1024" | bc -l)" "$threads"
  if [ "$done_jobs" -eq 100 ]; then first_rss=$rss first_anon=$anon first_time=$now; fi
done
[ -n "$first_rss" ] || exit 0
awk -v a="$first_rss" -v b="$rss" -v c="$first_anon" -v d="$anon" -v n="$jobs" \
  -v t0="$first_time" -v t1="$now" 'BEGIN {
  printf "resident at job 100 %.2f MiB, at job %d %.2f MiB\n", a/1024, n, b/1024;
  printf "growth from job 100 to job %d: resident %+.2f MiB, anonymous %+.2f MiB\n", n, (b-a)/1024, (d-c)/1024;
  if (t1 > t0) printf "jobs per second from job 100 to job %d: %.1f\n", n, (n-100)/(t1-t0);
}'
