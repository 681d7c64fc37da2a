#!/usr/bin/env bash
# Memory over many jobs: one runner takes N trivial jobs (`true`, no git) one after another from
# a development coordinator. Prints the runner's resident size and anonymous memory after every
# hundredth job, and how much each grew from job 100 to the last (which should stay flat: what
# a job leaves behind adds up over a runner's life).
#
#   bench/daemon_jobs.sh [jobs]   (default 2000; uses build/, or $BUILD; $RUNNER: another runner)
set -euo pipefail

jobs=${1:-2000}
. "$(dirname "$0")/runner_bed.sh"
start_runner_bed jobs 1 --jobs "$jobs"

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$runner_pid/${2:-status}"; }
echo "jobs  resident MiB  anonymous MiB"
seen=1  # the URL line
started=$SECONDS
first_rss="" first_anon="" rss="" anon=""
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
  rss=$(kib VmRSS)
  anon=$(kib Anonymous smaps_rollup)
  printf '%5d  %12.2f  %13.2f\n' "$done_jobs" "$(echo "$rss/1024" | bc -l)" "$(echo "$anon/1024" | bc -l)"
  if [ "$done_jobs" -eq 100 ]; then first_rss=$rss first_anon=$anon; fi
done
[ -n "$first_rss" ] || exit 0
awk -v a="$first_rss" -v b="$rss" -v c="$first_anon" -v d="$anon" -v n="$jobs" 'BEGIN {
  printf "growth from job 100 to job %d: resident %+.2f MiB, anonymous %+.2f MiB\n", n, (b-a)/1024, (d-c)/1024;
}'
