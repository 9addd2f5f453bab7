#!/usr/bin/env bash
# Builds the test configuration (AddressSanitizer + UndefinedBehaviorSanitizer,
# every remote host on loopback) and runs every test with CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZELVIK_TEST_BUILD:-$root/build-test}"
# Every program the tests run is present and installed by scripts/setup.sh.
"$root/scripts/check-test-programs.sh"
cmake -S "$root" -B "$build" -G Ninja -C "$root/config/test-hosts.cmake" \
  -DZELVIK_SANITIZE=ON -DZELVIK_TESTS=ON -DZELVIK_FUZZ=OFF -DZELVIK_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
# Services that some tests talk to (each script starts its own private
# instance on loopback and is idempotent).
for s in "$root"/scripts/test-services/*.sh; do
  [ -e "$s" ] && bash "$s"
done
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
# Twice as many tests as cores: the end-to-end tests, each in a network of its
# own, spend much of their time waiting on pages, timers and deadlines, and
# side by side they keep the cores busy.
ctest --output-on-failure -j "$(($(nproc) * 2))" --timeout 600 "$@"
