#!/usr/bin/env bash
# The container test bed: a Docker Engine on /var/run/docker.sock and the images the tests run.
#
# - When no Engine answers and we are root, dockerd (Debian's docker.io) is started in the
#   background and left running; we wait until it answers.
# - The job image is a root file system of Debian's busybox-static, imported with
#   `docker import`. The helper image, tagged like the runner's default helper image, adds dash
#   as /bin/sh (busybox's sh would run its own nc applet before PATH) and netcat-openbsd's nc,
#   which knows -z, with the libraries both link.
# Both images are built only when missing. Keep the names in step with
# internal/testing/engine_testbed.h.
#
# Without root and without an Engine this prints why and exits 0: the tests that need the
# Engine then skip, or fail under CI=true.
set -euo pipefail

JOB_IMAGE=${BRELMOTH_TEST_JOB_IMAGE:-brelmoth-test/job:latest}
HELPER_IMAGE=${BRELMOTH_TEST_HELPER_IMAGE:-alpine:3.24}
SOCKET=/var/run/docker.sock
DOCKERD_LOG=/var/log/brelmoth-testbed-dockerd.log

engine_answers() { docker -H "unix://$SOCKET" version >/dev/null 2>&1; }

start_engine() {
  if engine_answers; then return 0; fi
  if [ "$(id -u)" != 0 ]; then
    echo "testbed: no Docker Engine answers on $SOCKET and we are not root: Engine tests skip"
    return 1
  fi
  echo "testbed: starting dockerd (log: $DOCKERD_LOG)"
  # A session of its own, so that it outlives this script and the make that called it.
  setsid dockerd >>"$DOCKERD_LOG" 2>&1 </dev/null &
  for _ in $(seq 600); do
    if engine_answers; then return 0; fi
    if ! kill -0 $! 2>/dev/null && ! engine_answers; then
      echo "testbed: dockerd ended; the last lines of $DOCKERD_LOG:"
      tail -n 20 "$DOCKERD_LOG"
      return 1
    fi
    sleep 0.1
  done
  echo "testbed: dockerd did not answer within 60 seconds"
  return 1
}

# Copies a program and every library it links (ldd's paths) below $1.
copy_with_libraries() {
  local root=$1 program=$2 target=$3
  mkdir -p "$root$(dirname "$target")"
  cp -L "$program" "$root$target"
  ldd "$program" | grep -o '/[^ ]*' | sort -u | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

# A busybox root file system in $1; every applet but those in $2 (a space-separated list)
# linked in /bin.
busybox_root() {
  local root=$1 except=" $2 "
  mkdir -p "$root"/{bin,etc,tmp,root,usr/bin}
  chmod 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  for applet in $(/bin/busybox --list); do
    case "$except" in *" $applet "*) continue ;; esac
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' \
    >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
}

import_root() {
  local root=$1 image=$2
  tar -C "$root" --numeric-owner -c . |
    docker import --change 'CMD ["/bin/sh"]' \
      --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' - "$image" \
      >/dev/null
}

build_images() {
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/brelmoth-testbed.XXXXXX")
  if ! docker image inspect "$JOB_IMAGE" >/dev/null 2>&1; then
    echo "testbed: building $JOB_IMAGE"
    busybox_root "$work/job" ""
    import_root "$work/job" "$JOB_IMAGE"
  fi
  if ! docker image inspect "$HELPER_IMAGE" >/dev/null 2>&1; then
    echo "testbed: building $HELPER_IMAGE"
    busybox_root "$work/helper" "sh nc"
    copy_with_libraries "$work/helper" "$(readlink -f /bin/dash)" /bin/sh
    copy_with_libraries "$work/helper" "$(readlink -f /bin/nc.openbsd)" /usr/bin/nc
    import_root "$work/helper" "$HELPER_IMAGE"
  fi
  rm -rf "$work"
}

if start_engine; then
  build_images
fi
