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
# The new /tmp is empty but for what the test needs of the old one, put back
# at the same paths: the checkout this script belongs to, the build tree the
# test runs in (the nearest directory holding CMakeCache.txt above the working
# directory, the command, $ZELVIK_BUILD_DIR and $ZELVIK_TEST_BUILD; the
# directory itself where there is none) when they lie under /tmp. A $TMPDIR
# under /tmp is made anew there, empty, as the rest of /tmp is.
#
# Root makes the namespaces directly; another user makes them inside a user
# namespace of its own, mapped to root there (Debian 12 allows unprivileged
# user namespaces by default). Where neither works, the command runs on the
# machine's own network and says so on standard error: the test then shares
# the fixed ports, and the port-lock files under /tmp keep such runs apart.
set -euo pipefail

# The directory of `path` (a file or a directory) with every link resolved,
# or nothing when it does not exist.
real_dir() {
  local path="$1"
  [ -e "$path" ] || return 0
  [ -d "$path" ] || path="$(dirname -- "$path")"
  (cd -- "$path" 2>/dev/null && pwd -P) || true
}

# The build tree that holds `dir`: the nearest directory at or above it with a
# CMakeCache.txt; `dir` itself when there is none.
build_tree() {
  local dir="$1"
  local up="$dir"
  while [ "$up" != "/" ] && [ -n "$up" ]; do
    if [ -f "$up/CMakeCache.txt" ]; then
      printf '%s\n' "$up"
      return
    fi
    up="$(dirname -- "$up")"
  done
  printf '%s\n' "$dir"
}

# The directories under /tmp that the test needs, one a line, outermost first,
# none inside another.
kept_paths() {
  local wanted=()
  local dir
  dir="$(real_dir "$(dirname -- "${BASH_SOURCE[0]}")/..")"
  [ -n "$dir" ] && wanted+=("$dir")
  for path in "$PWD" "${1:-}" "${ZELVIK_BUILD_DIR:-}" "${ZELVIK_TEST_BUILD:-}"; do
    case "$path" in
      /*) ;;
      */*) path="$PWD/$path" ;;
      *) continue ;; # empty, or a command looked up in PATH
    esac
    dir="$(real_dir "$path")"
    [ -n "$dir" ] && wanted+=("$(build_tree "$dir")")
  done
  local kept=()
  local p k inside
  while IFS= read -r p; do
    case "$p" in
      /tmp/?*) ;;
      *) continue ;;
    esac
    inside=no
    for k in "${kept[@]+"${kept[@]}"}"; do
      case "$p/" in "$k"/*) inside=yes ;; esac
    done
    if [ "$inside" = no ]; then kept+=("$p"); fi
  done < <(printf '%s\n' "${wanted[@]}" | awk '{ print length($0) "\t" $0 }' | sort -n -s |
    cut -f2- | uniq)
  for p in "${kept[@]+"${kept[@]}"}"; do
    printf '%s\n' "$p"
  done
}

if [ "${ZELVIK_ISOLATED:-}" = "enter" ]; then
  # Inside the new namespaces: loopback up, an empty /tmp. unshare made the
  # mount namespace's propagation private, so the mounts stay in here.
  ip link set lo up
  mapfile -t kept < <(kept_paths "${1:-}")
  ids=()
  for p in "${kept[@]+"${kept[@]}"}"; do
    ids+=("$(stat -c %d:%i -- "$p")")
  done
  # The old /tmp stays reachable through this descriptor once the new one
  # covers it, to put back what the test needs.
  exec 3</tmp
  mount -t tmpfs -o mode=1777,nosuid,nodev zelvik-test-tmp /tmp
  for p in "${kept[@]+"${kept[@]}"}"; do
    mkdir -p -- "$p"
    # Not canonicalized: that would read the link as "/tmp/..." again.
    mount --no-canonicalize --rbind -- "/proc/self/fd/3/${p#/tmp/}" "$p"
  done
  exec 3<&-
  case "${TMPDIR:-}" in
    /tmp/?*) [ -d "$TMPDIR" ] || mkdir -p -m 1777 -- "$TMPDIR" ;;
  esac
  # Enter the working directory again through the new /tmp.
  cd -- "$PWD" 2>/dev/null || cd /
  export ZELVIK_ISOLATED=yes
  if [ "$#" -eq 0 ]; then
    # The probe: loopback answers, /tmp is the new one and writable, and what
    # was put back is the very directory it was.
    [ "$(findmnt -n -o SOURCE --target /tmp)" = zelvik-test-tmp ] && touch /tmp/probe &&
      ip -o link show lo | grep -q "UP"
    for i in "${!kept[@]}"; do
      [ "$(stat -c %d:%i -- "${kept[$i]}")" = "${ids[$i]}" ]
    done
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
