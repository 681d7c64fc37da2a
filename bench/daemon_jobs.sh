#!/usr/bin/env bash
# Memory over many jobs: one runner takes N trivial jobs (`true`, no git) one after another from
# a development coordinator. Prints the runner's resident size and anonymous memory after every
# hundredth job, and how much each grew from job 100 to the last (which should stay flat: what
# a job leaves behind adds up over a runner's life).
#
#   bench/daemon_jobs.sh [jobs]   (default 2000; uses build/, or $BUILD; $RUNNER: another runner)
set -euo pipefail

BUILD=${BUILD:-build}
jobs=${1:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/brelmoth-jobs.XXXXXX")
coordinator_pid=""
runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill -TERM "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null
  [ -n "$coordinator_pid" ] && kill "$coordinator_pid" 2>/dev/null && wait "$coordinator_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

"$BUILD/dev-coordinator" --jobs "$jobs" >"$work/coordinator.out" &
coordinator_pid=$!
for _ in $(seq 100); do [ -s "$work/coordinator.out" ] && break; sleep 0.1; done
cat >"$work/config.toml" <<TOML
concurrent = 1
check_interval = 1

[[runners]]
name = "jobs"
url = "$(head -n1 "$work/coordinator.out")"
token = "bcrt_jobs-runner-token-0000000000000000000000000"
executor = "shell"
builds_dir = "$work/builds"
TOML
chmod 600 "$work/config.toml"
"${RUNNER:-$BUILD/brelmoth-code-runner}" run --config "$work/config.toml" \
  --log-file "$work/runner.log" &
runner_pid=$!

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
