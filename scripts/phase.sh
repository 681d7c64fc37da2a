#!/usr/bin/env bash
# phase.sh NAME COMMAND [ARG...]
#
# Runs COMMAND and then prints the phase's wall time and the CPU time of everything it ran, also
# when it fails, so that a timed run (CI's above all) shows where its time went. The exit status is
# COMMAND's. With PHASE_LOG set, the same line is appended to that file for a closing summary.
set -uo pipefail
name=$1
shift
start=${EPOCHREALTIME/./}
"$@"
status=$?
wall=$(((${EPOCHREALTIME/./} - start) / 1000000))

# `times` gives the CPU time of the waited-for children as "XmY.ZZZs" (user, then sys) on its
# second line; it runs in this shell, since a subshell would see no children of its own.
usage=$(mktemp)
times >"$usage"
cpu=()
for value in $(sed -n 2p "$usage"); do
  [[ $value =~ ^([0-9]+)m([0-9]+)\. ]] && cpu+=($((BASH_REMATCH[1] * 60 + 10#${BASH_REMATCH[2]})))
done
rm -f "$usage"

line="$name: $wall s wall, ${cpu[0]} s user, ${cpu[1]} s sys"
if [ $status != 0 ]; then line+=", failed ($status)"; fi
echo "== phase $line"
if [ -n "${PHASE_LOG:-}" ]; then echo "$line" >>"$PHASE_LOG"; fi
exit $status
