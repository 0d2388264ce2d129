#!/usr/bin/env bash
# Runs the README's examples as they stand: every ```sh block after a line
# "<!-- example -->", one after another, each in a fresh bash in a folder
# of its own. The programs are taken from BIN_DIR (default
# build/release/orv-daemon); the control sockets and the discovery folder
# go to a private runtime folder, so that the examples' socket names meet
# no other broker. Prints what the examples print; exits non-zero with the
# first block that fails.
#
#   bash scripts/readme-examples.sh [BIN_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/release/orv-daemon}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
export PATH="$bin:$PATH" ORV_NTP_SERVER=off
unset ORV_DISCOVERY_DIR ORV_HOME

awk -v dir="$work" '
  /^<!-- example -->$/ { armed = 1; next }
  armed && /^```sh$/ { n++; file = sprintf("%s/example-%d.sh", dir, n); grab = 1; armed = 0; next }
  grab && /^```$/ { grab = 0; close(file); next }
  grab { print > file }
  { armed = 0 }
' "$root/README.md"

shopt -s nullglob
blocks=("$work"/example-*.sh)
if [ ${#blocks[@]} -eq 0 ]; then
  echo "readme-examples: no examples found in README.md" >&2
  exit 1
fi
for block in "${blocks[@]}"; do
  name=$(basename "$block" .sh)
  mkdir "$work/$name.d"
  echo "== $name"
  # Each block in a process group of its own: whatever it leaves running
  # is ended with it.
  (cd "$work/$name.d" && exec setsid bash -e "$block") &
  pid=$!
  status=0
  wait "$pid" || status=$?
  kill -- "-$pid" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "readme-examples: $name failed (status $status)" >&2
    exit 1
  fi
done
