#!/usr/bin/env bash
# Builds and runs the whole test suite. Usage: tools/test.sh [preset] (default: dev)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
bash tools/deps.sh
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
run() { ctest --preset "$preset" -j "$jobs" "$@"; }
if [ "$preset" = tsan ] && command -v setarch >/dev/null; then
  # ThreadSanitizer's fixed memory layout needs fewer random mmap bits than recent kernels use.
  run() { setarch "$(uname -m)" -R ctest --preset "$preset" -j "$jobs" "$@"; }
fi
run
