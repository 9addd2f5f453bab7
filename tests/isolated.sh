#!/usr/bin/env bash
# Runs a test command in a network namespace and a /tmp of its own, so that the
# fixed loopback ports of the test build, the port-lock files, the X display
# that xvfb-run picks and every socket under /tmp are the test's alone, and
# ctest can run such tests side by side. Nothing inside can reach the
# machine's network: the namespace holds only its own loopback interface.
#
#   isolated.sh COMMAND [ARG...]   runs COMMAND isolated (its exit status)
#   isolated.sh --probe            exits 0 when isolation works on this machine
#
# Root makes the namespaces directly; another user makes them inside a user
# namespace of its own, mapped to root there (Debian 12 allows unprivileged
# user namespaces by default). Where neither works, the command runs on the
# machine's own network and says so on standard error: the test then shares
# the fixed ports, and the port-lock files under /tmp keep such runs apart.
set -euo pipefail

if [ "${ZELVIK_ISOLATED:-}" = "enter" ]; then
  # Inside the new namespaces: loopback up, an empty /tmp. unshare made the
  # mount namespace's propagation private, so the mount stays in here.
  ip link set lo up
  mount -t tmpfs -o mode=1777,nosuid,nodev zelvik-test-tmp /tmp
  export ZELVIK_ISOLATED=yes
  if [ "$#" -eq 0 ]; then
    # The probe: loopback answers and /tmp is empty and writable.
    [ -z "$(ls -A /tmp)" ] && touch /tmp/probe && ip -o link show lo | grep -q "UP"
    exit
  fi
  exec "$@"
fi

flags=(--net --mount --propagation private)
if [ "$(id -u)" -ne 0 ]; then
  flags=(--user --map-root-user "${flags[@]}")
fi

if [ "${1:-}" = "--probe" ]; then
  ZELVIK_ISOLATED=enter exec unshare "${flags[@]}" -- "$0" 2>/dev/null
fi

if [ "$#" -eq 0 ]; then
  echo "usage: isolated.sh COMMAND [ARG...] | --probe" >&2
  exit 2
fi
if ZELVIK_ISOLATED=enter unshare "${flags[@]}" -- "$0" >/dev/null 2>&1; then
  ZELVIK_ISOLATED=enter exec unshare "${flags[@]}" -- "$0" "$@"
fi
echo "isolated.sh: no network namespace of its own here (unshare ${flags[*]} failed);" \
  "the test runs on the machine's network and waits for the fixed ports" >&2
exec "$@"
