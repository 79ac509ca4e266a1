#!/usr/bin/env bash
# Builds the fuzzers with clang in build/fuzz and runs one of them.
# Usage: fuzz/run.sh [name] [seconds]   (default: confparser 300)
# New inputs collect in build/fuzz/corpus-<name>; worth keeping ones are
# copied (small, named by what they show) into the component's test corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-confparser}
seconds=${2:-300}
case "$name" in
  confparser) seeds=tests/config/data/corpus ;;
  definitions) seeds=tests/cron/data/definitions-corpus ;;
  messagereader) seeds=tests/network/data/corpus ;;
  listenerdispatch) seeds=tests/network/data/dispatch-corpus ;;
  *) echo "unknown fuzzer: $name" >&2; exit 2 ;;
esac
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXARO_FUZZ=ON \
  -DVEXARO_BUILD_TESTS=OFF -DVEXARO_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target "fuzz_$name" -j 4
mkdir -p "build/fuzz/corpus-$name" "build/fuzz/artifacts-$name"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
"build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="build/fuzz/artifacts-$name/" "build/fuzz/corpus-$name" "$seeds"
