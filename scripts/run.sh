#!/usr/bin/env bash
# Builds the shell in the Release configuration (the one releases use; the
# tests build it too) and starts it with the given arguments,
# for example: scripts/run.sh --profile 0123456789abcdef0123456789abcdef
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZELVIK_BUILD:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVIK_TESTS=OFF \
  -DZELVIK_SANITIZE=OFF -DZELVIK_FUZZ=OFF >/dev/null
cmake --build "$build" --target zelvik_app
exec "$build/zelvik_app" "$@"
