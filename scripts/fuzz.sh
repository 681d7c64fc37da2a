#!/usr/bin/env bash
# fuzz.sh: builds the fuzz programs of fuzz/ with clang in build-fuzz and runs each for a while.
#
# Installs Debian's clang 16 and its sanitizer and libFuzzer runtimes when missing (as root;
# otherwise prints the line to run). Each program runs FUZZ_SECONDS (default 30) over its seed
# corpus and its regressions; what it learns stays in build-fuzz/corpus/<target>, and an input
# that fails is written to build-fuzz/crashes/<target>/ (keep it in fuzz/regressions/<target>/
# once the fault is mended). FUZZ_TARGETS limits the run to some targets ("tar_read kube_json").
# FUZZ_JOBS (default 1) runs that many targets side by side; each target's output goes to
# build-fuzz/logs/<target>.log (and to the terminal as well when they run one at a time), and a
# line per target gives its executions and wall time. Exits non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
jobs=${JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build-fuzz}
packages=(clang-16 libclang-rt-16-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  else
    echo "missing packages; run as root:"
    echo "  apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRELMOTH_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
cmake --build "$build" -j "$jobs" --target brelmoth_fuzzers

targets=${FUZZ_TARGETS:-$(cd fuzz && ls -- *.cpp | sed -n 's/\.cpp$//p' | grep -vx -e replay_main)}
parallel=${FUZZ_JOBS:-1}
mkdir -p "$build/logs"

# Runs one target; its output goes to its log, and to the terminal when targets run one at a time.
fuzz_one() {
  local name=$1 program=$build/fuzz/fuzz_$name log=$build/logs/$name.log
  mkdir -p "$build/corpus/$name" "$build/crashes/$name"
  local seeds=(fuzz/corpus/"$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=(fuzz/regressions/"$name")
  local run=("$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096
    -artifact_prefix="$build/crashes/$name/" -print_final_stats=1 "$build/corpus/$name"
    "${seeds[@]}")
  local start=$SECONDS status=0
  if ((parallel > 1)); then
    "${run[@]}" >"$log" 2>&1 || status=$?
  else
    "${run[@]}" 2>&1 | tee "$log" || status=$?
  fi
  local execs  # the final count, or the last progress line's when the program stopped early
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  echo "== fuzz $name: $([ "$status" = 0 ] && echo ok || echo FAILED)," \
    "${execs:-?} executions in $((SECONDS - start))s (log: $log)"
  return "$status"
}

declare -A running=()  # process ID -> target
failed=()
reap() {
  local pid
  wait -n -p pid "${!running[@]}" || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for name in $targets; do
  [ -x "$build/fuzz/fuzz_$name" ] || continue
  echo "== fuzz $name (${seconds}s)"
  fuzz_one "$name" &
  running[$!]=$name
  while ((${#running[@]} >= parallel)); do reap; done
done
while ((${#running[@]})); do reap; done
if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $build/crashes/)"
  exit 1
fi
