#!/usr/bin/env bash
# What the idle service costs: the local run (tools/run-local.sh --forever) after
# its job has delivered, against bench_IdleBaseline in the same run. Prints the
# resident memory and the CPU time of both over SECONDS (default 60).
#
#   bash bench/idle-cost.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target bench_IdleBaseline >/dev/null
baseline_bin=build/release/bench/bench_IdleBaseline
out=$(mktemp)
bash tools/run-local.sh --forever >"$out" 2>&1 &
runner=$!
for _ in $(seq 1800); do grep -q "Running until Ctrl-C" "$out" && break; sleep 0.1; done
grep -q "Running until Ctrl-C" "$out" || { cat "$out"; echo "The local run did not come up." >&2; exit 1; }
service=$(sed -n 's/.*stages 1 to 3 completed (pid \([0-9]*\)).*/\1/p' "$out")
"$baseline_bin" &
baseline=$!
sleep 5  # both settle: the job has ended, the collector is gone
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {print s}'; }
rss_kib() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }
s0=$(cpu_ns "$service"); b0=$(cpu_ns "$baseline")
sleep "$seconds"
s1=$(cpu_ns "$service"); b1=$(cpu_ns "$baseline")
report() {  # <name> <pid> <ns>
  awk -v n="$1" -v ns="$3" -v s="$seconds" -v rss="$(rss_kib "$2")" -v t="$(ls /proc/"$2"/task | wc -l)" \
    'BEGIN {printf "%-9s %2d threads, resident %6.1f MiB, CPU %7.3f ms in %d s = %.4f %% of one core\n",
            n, t, rss / 1024, ns / 1e6, s, ns / (s * 1e7)}'
}
report service "$service" $((s1 - s0))
report baseline "$baseline" $((b1 - b0))
kill -TERM "$baseline"; wait "$baseline" || true
kill -TERM "$service"; wait "$runner" || true
grep -E "Service exit code" "$out" || true
rm -f "$out"
