#!/usr/bin/env bash
# Builds the service and runs its main job on a self-contained local setup under build/local.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "Built so far (libraries):"
find build/release/src -name 'libvexaro_*.a' -printf '  %f\n' | sort
echo "The service entry is not built yet: nothing to run."
