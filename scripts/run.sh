#!/usr/bin/env bash
# Builds the system (optimised) and the programs a user runs (orv-brokerd,
# orv-ctl, orv-seed-holder), then runs its main program: the end-to-end
# scenario program, which ends with one line per scenario run saying whether
# it passed. Arguments go to the program (GoogleTest options, for example
# --gtest_filter=Scenarios.both_at_once).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
target=shellchan
cmake --build build/release --target "$target" orv-brokerd orv-ctl orv-seed-holder
exec "build/release/orv-daemon/scenarios/$target" "$@"
