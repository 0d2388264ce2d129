#!/usr/bin/env bash
# Builds the system (optimised) and runs its main program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
target=orv-smoke
cmake --build build/release --target "$target"
exec "build/release/orv-daemon/$target" "$@"
