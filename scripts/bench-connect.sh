#!/usr/bin/env bash
# Times connecting against its floor in a network namespace of its own (root):
#   scripts/bench-connect.sh BUILD_DIR [ROUNDS]
# Prints the machine's load average and CPU steal before and after, then lines of the form
# "(x) description: FIGURE": (d) a first connect in proxy mode, (e) a reconnect in the same
# session, each over the same core started by hand plus one request, (f) the requests that
# failed during 20 server switches, and (g) a first connect in TUN mode over the same core on a
# tun device made by hand (information). The figures are medians of ROUNDS interleaved rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [ROUNDS]" >&2; exit 2; }
dir=$1
case $dir in /*) ;; *) dir=$root/$dir ;; esac
rounds=${2:-11}
[ "$(id -u)" = 0 ] || { echo "bench-connect.sh: needs root (network namespace, helper)" >&2; exit 77; }
cmake --build "$dir" -j 6 --target kavelo-connect-bench kavelo-cli kavelo-tun-helper
bash "$root/scripts/fetch-xray.sh" "$dir"

# Load average, and the share of CPU time the hypervisor took over one second.
machine() {
    local a b
    read -r -a a < <(grep '^cpu ' /proc/stat)
    sleep 1
    read -r -a b < <(grep '^cpu ' /proc/stat)
    local total=0 i
    for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
    local steal=$((b[8] - a[8]))
    printf '%s: load average %s, steal %s %%\n' "$1" "$(cut -d' ' -f1-3 /proc/loadavg)" \
        "$(awk -v s="$steal" -v t="$total" 'BEGIN { printf "%.1f", t ? 100 * s / t : 0 }')"
}

machine before
"$dir/bench/kavelo-connect-bench" "$rounds"
machine after
