#!/usr/bin/env bash
# Installs what is needed, checks the sources (scripts/lint.sh), then builds and runs every test
# twice: a normal build, and a clang build under AddressSanitizer and UndefinedBehaviorSanitizer
# that also runs each fuzz target for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${KAVELO_FUZZ_SECONDS:-30}

bash "$root/scripts/setup.sh"

echo "== lint"
# clang-tidy reads the compile commands of a configured tree.
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
bash "$root/scripts/lint.sh" build

echo "== normal build"
bash "$root/scripts/build.sh" build
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
CC=clang CXX=clang++ bash "$root/scripts/build.sh" build-asan \
  -DKAVELO_SANITIZE=ON -DKAVELO_FUZZ=ON -DKAVELO_BENCH=OFF
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

echo "== fuzzing, ${fuzz_seconds}s per target"
shopt -s nullglob
for f in "$root"/build-asan/fuzz/fuzz_*; do
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "-- $name"
  "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" "${seeds[@]}" 2>&1 | tail -n 12
  rc=${PIPESTATUS[0]}
  rm -rf "$work"
  [ "$rc" -eq 0 ] || { echo "$name failed"; exit 1; }
done
echo "all test runs passed"
