#!/usr/bin/env bash
# test_failures.sh BUILD_DIR...
#
# Prints a short digest of the tests that failed in each build folder's last ctest run: every
# failed test case with the first lines of its first assertion or sanitizer report, each line cut
# to 240 characters, and any test a program never ended (a hang cut off by the time limit). A CI log keeps only its tail, so this runs last and stays short.
set -uo pipefail
for dir in "$@"; do
  log="$dir/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || continue
  # LastTest.log is the last run's whole output; ctest leaves an older list of failures behind.
  digest=$(awk '
    /^\[ RUN      \] / { test = $4; shown = 0; open = $4 }
    /^\[       OK \] |^\[  FAILED  \] / { open = "" }
    # A program killed for its time limit ends inside the test it was running.
    /^<end of output>/ { if (open != "") print "-- " open " (never ended)"; open = "" }
    / Failure$|^==[0-9]+==ERROR: |^WARNING: ThreadSanitizer: / {
      if (!shown) { print "-- " test; shown = 1; left = 4 }
    }
    left > 0 { print "   " substr($0, 1, 240); left-- }
    /^\[  FAILED  \] .*\([0-9]+ ms\)$/ { print }
  ' "$log" | head -n 24)
  if [ -n "$digest" ]; then printf '== failed in %s\n%s\n' "$dir" "$digest"; fi
done
