#!/usr/bin/env bash
# Time and peak memory of kavelo-cli bridge under hostile input: one 100 MB line followed by a
# command, and an endless stream without line ends (/dev/zero) for a few seconds.
#   bench/bridge_input_bench.sh [BUILD_DIR] [SECONDS_OF_ZERO]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
seconds=${2:-5}
cli=$dir/bin/kavelo-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
unset DBUS_SESSION_BUS_ADDRESS KAVELO_DEPLOYMENT

echo "100 MB line, then {\"cmd\":\"ready\"}:"
{ head -c 100000000 /dev/zero | tr '\0' a; printf '\n{"cmd":"ready"}\n'; } |
  /usr/bin/time -f "  %e s, peak %M KiB" "$cli" bridge >"$work/out" 2>"$work/err" || true
grep -v '^kavelo-cli' "$work/err" || true
echo "  answered \"ready\": $(grep -c '"evt":"account"' "$work/out" || true)"

echo "/dev/zero for $seconds s, then SIGTERM:"
"$cli" bridge </dev/zero >/dev/null 2>/dev/null &
pid=$!
sleep "$seconds"
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
start=$(date +%s.%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
end=$(date +%s.%N)
echo "  peak $peak KiB, exit status $status, ended $(echo "$end - $start" | bc) s after the signal"
