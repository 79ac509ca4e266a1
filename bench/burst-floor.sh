#!/usr/bin/env bash
# The service's memory floor after bursts: the local run (tools/run-local.sh --forever)
# after its job has delivered, then BURSTS bursts of bench_BurstLoad (each BURST_SECONDS:
# 200 idle and 100 trickling connections, connect-close churn, 50 pings a second) on its
# client port, each followed by SETTLE seconds of quiet. Prints the resident size, threads
# and descriptors after each quiet spell. The settle time must exceed the workers' quiet
# minute (60 s), after which the pool shrinks back and gives freed memory back.
# Loopback traffic only; ends by itself.
#
#   bash bench/burst-floor.sh [BURSTS=30] [BURST_SECONDS=20] [SETTLE=65]
set -euo pipefail
cd "$(dirname "$0")/.."
bursts=${1:-30}
burst_seconds=${2:-20}
settle=${3:-65}
cmake --preset release >/dev/null
# Built first: the wait for the local run below then covers its start only.
cmake --build --preset release -j 4 --target bench_BurstLoad vexaro-client vexaro_standin vexaro_central >/dev/null
load=build/release/bench/bench_BurstLoad
out=$(mktemp)
bash tools/run-local.sh --forever >"$out" 2>&1 &
runner=$!
service=""
stop() {
  [ -n "$service" ] && kill -TERM "$service" 2>/dev/null
  kill -TERM "$runner" 2>/dev/null || true
  wait "$runner" || true
  grep -E "Service exit code" "$out" || true
  rm -f "$out"
}
trap stop EXIT
for _ in $(seq 1800); do grep -q "Running until Ctrl-C" "$out" && break; sleep 0.1; done
grep -q "Running until Ctrl-C" "$out" || { cat "$out"; echo "The local run did not come up." >&2; exit 1; }
service=$(sed -n 's/.*stages 1 to 3 completed (pid \([0-9]*\)).*/\1/p' "$out")
port=$(sed -n 's/^Client port: *127.0.0.1:\([0-9]*\)$/\1/p' "$out")
rss_kib() { awk '/^VmRSS/ {print $2}' /proc/"$service"/status; }
floor() {  # <label>
  printf '%-8s resident %6d kB, %3d threads, %3d descriptors\n' "$1" "$(rss_kib)" \
    "$(ls /proc/"$service"/task | wc -l)" "$(ls /proc/"$service"/fd | wc -l)"
}
sleep 5  # the job has ended, the collector is gone
floor start
for i in $(seq "$bursts"); do
  printf 'burst %2d: %s; ' "$i" "$("$load" "$port" "$burst_seconds")"
  sleep "$settle"
  floor "floor"
done
