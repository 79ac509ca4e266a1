#!/usr/bin/env bash
# Runs the whole test suite of a built preset several times in random order on a few cores,
# once as they are and once kept busy by spinning processes on the same cores, and prints
# every test that failed with its count. A race that a quiet machine hides shows up here.
#
# Usage: tools/stress-tests.sh [-p preset] [-r rounds] [-c cores | -C cpu-list] [-j jobs]
#                              [-m quiet|busy|both] [-R regex]
#   -p  preset to run (dev, asan, tsan, release; default dev); build it first
#   -r  rounds per mode (default 3)
#   -c  number of cores: the first that this process may use (default 2)
#   -C  the cores themselves, as taskset takes them (e.g. 2,3 or 4-5)
#   -j  tests at once (default twice the cores)
#   -m  quiet, busy or both (default both)
#   -R  only the tests whose names match (ctest -R)
# Exit code: 0 when every round passed, 1 when a test failed, 2 for a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=dev rounds=3 cores=2 cpus="" jobs="" modes=both regex=""
while getopts "p:r:c:C:j:m:R:h" opt; do
  case $opt in
    p) preset=$OPTARG ;;
    r) rounds=$OPTARG ;;
    c) cores=$OPTARG ;;
    C) cpus=$OPTARG ;;
    j) jobs=$OPTARG ;;
    m) modes=$OPTARG ;;
    R) regex=$OPTARG ;;
    h) sed -n '2,15p' "$0"; exit 0 ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
case $modes in quiet) modes="quiet" ;; busy) modes="busy" ;; both) modes="quiet busy" ;; *) echo "-m: quiet, busy or both" >&2; exit 2 ;; esac
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "-r: a positive number" >&2; exit 2; }
command -v taskset >/dev/null || { echo "taskset is missing (package util-linux)" >&2; exit 2; }

# "0-2,5" -> "0 1 2 5"
expand() {
  local part out=()
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    [[ $part =~ ^([0-9]+)(-([0-9]+))?$ ]] || { echo "not a core list: $1" >&2; exit 2; }
    for ((c = BASH_REMATCH[1]; c <= ${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}; c++)); do out+=("$c"); done
  done
  echo "${out[*]}"
}
# The cores: the list given, else the first ones of this process's affinity.
if [ -z "$cpus" ]; then
  [[ $cores =~ ^[1-9][0-9]*$ ]] || { echo "-c: a positive number" >&2; exit 2; }
  read -r -a all <<<"$(expand "$(taskset -pc $$ | sed 's/.*: *//')")"
  if (( cores > ${#all[@]} )); then echo "-c: only ${#all[@]} cores here" >&2; exit 2; fi
  cpus=$(IFS=,; echo "${all[*]:0:cores}")
fi
cpuList=$(expand "$cpus")
read -r -a cpuArray <<<"$cpuList"
jobs=${jobs:-$(( 2 * ${#cpuArray[@]} ))}

build=build/$preset
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build is not built: cmake --preset $preset && cmake --build --preset $preset" >&2; exit 2; }

ctestCmd=(ctest --preset "$preset" --schedule-random -j "$jobs")
[ -n "$regex" ] && ctestCmd+=(-R "$regex")
# ThreadSanitizer's fixed memory layout needs fewer random mmap bits than recent kernels use.
if [ "$preset" = tsan ] && command -v setarch >/dev/null; then ctestCmd=(setarch "$(uname -m)" -R "${ctestCmd[@]}"); fi

spinners=()
stopSpinners() {
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null || true; done
  spinners=()
}
trap stopSpinners EXIT
trap 'exit 130' INT TERM

log=$(mktemp -d "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
declare -A failed=()
declare -A ran=()
declare -A roundsFailed=()
echo "preset $preset, $rounds round(s) per mode, cores $cpus, -j $jobs; output in $log"
for mode in $modes; do
  if [ "$mode" = busy ]; then
    # One spinner per core, pinned there, at the tests' own priority.
    for cpu in "${cpuArray[@]}"; do
      taskset -c "$cpu" bash -c 'while :; do :; done' &
      spinners+=($!)
    done
  fi
  ran[$mode]=0
  roundsFailed[$mode]=0
  for ((round = 1; round <= rounds; round++)); do
    out=$log/$mode-$round.txt
    start=$SECONDS
    rc=0
    taskset -c "$cpus" "${ctestCmd[@]}" >"$out" 2>&1 || rc=$?
    total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$out" | tail -1)
    ran[$mode]=$(( ${ran[$mode]} + ${total:-0} ))
    # The list ctest closes with: "<tab><number> - <name> (<how>)".
    names=$(awk '/^The following tests FAILED:/ { list = 1; next }
                 list && match($0, /^[ \t]*[0-9]+ - /) { line = substr($0, RLENGTH + 1); sub(/ \([^()]*\)$/, "", line); print line }' "$out")
    count=0
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      failed["$mode $name"]=$(( ${failed["$mode $name"]:-0} + 1 ))
      count=$((count + 1))
    done <<<"$names"
    if (( rc != 0 && count == 0 )); then
      echo "$mode round $round: ctest exited $rc without a failed test; see $out" >&2
      failed["$mode (ctest exit $rc)"]=$(( ${failed["$mode (ctest exit $rc)"]:-0} + 1 ))
      count=1
    fi
    (( count == 0 )) || roundsFailed[$mode]=$(( ${roundsFailed[$mode]} + 1 ))
    echo "$mode round $round: ${total:-?} tests, $count failed, $((SECONDS - start)) s"
  done
  stopSpinners
done

echo
echo "Summary (preset $preset, cores $cpus, -j $jobs):"
status=0
for mode in $modes; do
  echo "  $mode: $rounds round(s), ${ran[$mode]} tests run, ${roundsFailed[$mode]} round(s) with failures"
  for key in "${!failed[@]}"; do
    [ "${key%% *}" = "$mode" ] || continue
    printf '    %3d x %s\n' "${failed[$key]}" "${key#* }"
  done | sort -k3
done
(( ${#failed[@]} == 0 )) || status=1
exit $status
