#!/usr/bin/env bash
# Runs one sample job end to end: a development coordinator on 127.0.0.1, a runner registered in
# a temporary folder, the real runner serving it; prints what the coordinator received and
# stops everything it started.
set -euo pipefail

BUILD=${BUILD:-build}
runner_bin="$BUILD/brelmoth-code-runner"
coordinator_bin="$BUILD/dev-coordinator"
work=$(mktemp -d "${TMPDIR:-/tmp}/brelmoth-demo.XXXXXX")
coordinator_pid=""
runner_pid=""

cleanup() {
  local code=$?
  [ -n "$runner_pid" ] && kill -TERM "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null
  [ -n "$coordinator_pid" ] && kill "$coordinator_pid" 2>/dev/null && wait "$coordinator_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT

"$coordinator_bin" >"$work/coordinator.out" &
coordinator_pid=$!
for _ in $(seq 100); do [ -s "$work/coordinator.out" ] && break; sleep 0.1; done
url=$(head -n1 "$work/coordinator.out")
echo "development coordinator at $url"

token="bcrt_demo-runner-token-0000000000000000000000000"
printf '%s\n' "$token" | "$runner_bin" register --non-interactive --config "$work/config.toml" \
  --url "$url" --token-stdin --name demo --executor shell --shell bash \
  --builds-dir "$work/builds"
echo "runner registered in $work/config.toml"

"$runner_bin" run --config "$work/config.toml" --log-file "$work/runner.log" &
runner_pid=$!

# The coordinator exits once the job's final update has arrived; the runner only on a failure.
set +e
wait -n "$coordinator_pid" "$runner_pid"
job_code=$?
set -e
if ! kill -0 "$runner_pid" 2>/dev/null; then
  runner_pid=""
  echo "the runner ended early:"; cat "$work/runner.log"; exit 1
fi
coordinator_pid=""
tail -n +2 "$work/coordinator.out"

kill -INT "$runner_pid"
set +e
wait "$runner_pid"
runner_code=$?
set -e
runner_pid=""
echo "----- runner log -----"
cat "$work/runner.log"
echo "----- runner exit code: $runner_code -----"
[ "$job_code" = 0 ] && [ "$runner_code" = 0 ]
