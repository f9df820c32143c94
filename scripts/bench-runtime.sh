#!/usr/bin/env bash
# Times the core runner and the latency probes against their baselines, side by side, on
# loopback: scripts/bench-runtime.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
rounds=${2:-11}
cmake --build "$root/$dir" -j 6 --target kavelo-runtime-bench kavelo-cli
bash "$root/scripts/fetch-xray.sh" "$root/$dir"
exec "$root/$dir/bench/kavelo-runtime-bench" "$rounds"
