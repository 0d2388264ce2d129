#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. With ORV_SANITIZE=thread it builds with ThreadSanitizer
# instead (in build/tsan) and runs every test there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
case "${ORV_SANITIZE:-address}" in
  address)
    build=build/asan
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON >/dev/null
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    ;;
  thread)
    build=build/tsan
    # Optimised: the thread sanitizer slows everything several times over.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE=thread >/dev/null
    export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}"
    ;;
  *)
    echo "ORV_SANITIZE must be address (the default) or thread" >&2
    exit 2
    ;;
esac
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
