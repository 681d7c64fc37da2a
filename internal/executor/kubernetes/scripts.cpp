/*
 * Fills placeholders in fixed templates to produce three shell programs as plain text. One creates
 * the pod's directories, one runs steps strictly in number order, and one idles until the stop
 * file appears. They share the directory constants of the header, so a file written under one of
 * those paths is found by the others. Paths and the wanted shell are quoted for the shell before
 * render inserts them, while the grace period and the sentinel go in as they are.
 */
#include "internal/executor/kubernetes/scripts.h"

#include <initializer_list>
#include <utility>

#include "internal/shellscript/shellscript.h"

namespace brelmoth::executor::kubernetes {
namespace {

// `text` with each placeholder replaced by its value, in one pass: a value is never searched
// for placeholders again.
std::string render(std::string_view text,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    // The first listed placeholder that matches at the current position wins. Text that matches
    // none, an unknown @NAME@ included, is copied through one character at a time.
    for (const auto& [placeholder, value] : values) {
      if (text.starts_with(placeholder)) {
        out += value;
        text.remove_prefix(placeholder.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text[0];
      text.remove_prefix(1);
    }
  }
  return out;
}

// The build container's program: runs each step the executor drops into the control directory
// and leaves its exit code in the status directory.
constexpr std::string_view kSupervisorScript = R"SUPERVISOR(
CTL=@CTL@
SEC=@SEC@
STATUS=@STATUS@
GRACE=@GRACE@
WANT=@WANT@

SH=
if [ "$WANT" = bash ]; then
  for c in /usr/local/bin/bash /usr/bin/bash /bin/bash; do
    if [ -x "$c" ]; then SH="$c"; break; fi
  done
fi
if [ -z "$SH" ]; then
  for c in /usr/local/bin/sh /usr/bin/sh /bin/sh /busybox/sh; do
    if [ -x "$c" ]; then SH="$c"; break; fi
  done
fi
if [ -z "$SH" ]; then
  echo "ERROR: no usable shell found in the image" >&2
  exit 1
fi

nap() { sleep 0.2 2>/dev/null || sleep 1; }

run_step() {
  ( set -a
    if [ -f "$SEC/environment" ]; then . "$SEC/environment"; fi
    if [ -f "$CTL/$1.env" ]; then . "$CTL/$1.env"; fi
    set +a
    exec "$SH" -s
  ) < "$CTL/$1.script" &
  child=$!
  ( while [ ! -f "$CTL/$1.term" ]; do
      if [ -f "$STATUS/$1.done" ]; then exit 0; fi
      nap
    done
    kill -TERM "$child" 2>/dev/null
    i=0
    while [ "$i" -lt "$GRACE" ] && [ ! -f "$STATUS/$1.done" ]; do
      sleep 1
      i=$((i+1))
    done
    kill -KILL "$child" 2>/dev/null ) &
  watcher=$!
  wait "$child"
  step_code=$?
  : > "$STATUS/$1.done"
  kill -TERM "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null
  return $step_code
}

n=0
while :; do
  n=$((n+1))
  while [ ! -f "$CTL/$n.ready" ]; do
    if [ -f "$CTL/stop" ]; then exit 0; fi
    nap
  done
  run_step "$n"
  code=$?
  printf '%s' "$code" > "$STATUS/$n.code.part"
  mv "$STATUS/$n.code.part" "$STATUS/$n.code"
  printf '\n@SENTINEL@%s %s\n' "$n" "$code"
done
)SUPERVISOR";

}  // namespace

// A `shell` other than exactly "bash" goes straight to the search for sh. The script renames
// n.code.part to n.code, so a reader never sees a half-written code, and prints the sentinel only
// after that.
std::string supervisorScript(std::string_view shell, std::string_view nonce,
                             int64_t grace_seconds) {
  const std::string grace = std::to_string(grace_seconds);
  // This lands inside a single-quoted printf format, so the nonce must hold no quote, percent sign
  // or backslash. With nonce abc, step 3 and exit code 1 the line reads "__VORLANK_STEP__abc 3 1".
  const std::string sentinel = "__VORLANK_STEP__" + std::string(nonce) + " ";
  return render(kSupervisorScript, {{"@CTL@", shellscript::Quote(kControlDir)},
                                    {"@SEC@", shellscript::Quote(kSecretsDir)},
                                    {"@STATUS@", shellscript::Quote(kStatusDir)},
                                    {"@GRACE@", grace},
                                    {"@WANT@", shellscript::Quote(shell)},
                                    {"@SENTINEL@", sentinel}});
}

std::string helperScript() {
  return render("\nwhile [ ! -f @STOP@ ]; do\n  sleep 1\ndone\nexit 0\n",
                {{"@STOP@", shellscript::Quote(kStopFile)}});
}

std::string prepareScript(std::string_view builds_dir, std::string_view project_dir,
                          std::string_view cache_dir) {
  // The builds directory is missing from the mkdir: it exists beforehand or comes into being as a
  // parent of the project directory, and otherwise its chmod fails unnoticed.
  return render(
      "\nset -e\nmkdir -p @PROJECT@ @CACHE@ @CTL@ @SEC@ @STATUS@\nchmod 0777 @BUILDS@ @PROJECT@ "
      "@CACHE@ @STATUS@ 2>/dev/null || true\nchmod 0755 @CTL@ @SEC@ 2>/dev/null || true\n",
      {{"@BUILDS@", shellscript::Quote(builds_dir)},
       {"@PROJECT@", shellscript::Quote(project_dir)},
       {"@CACHE@", shellscript::Quote(cache_dir)},
       {"@CTL@", shellscript::Quote(kControlDir)},
       {"@SEC@", shellscript::Quote(kSecretsDir)},
       {"@STATUS@", shellscript::Quote(kStatusDir)}});
}

}  // namespace brelmoth::executor::kubernetes
