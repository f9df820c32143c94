#!/usr/bin/env bash
# Installs what is needed, checks the sources (scripts/lint.sh), then builds and runs every test
# twice: a normal build, and a clang build under AddressSanitizer and UndefinedBehaviorSanitizer
# that also runs each fuzz target for a bounded time. Prints the time of every step and the
# total at the end. A sanitizer report anywhere in a step's output or in the tests' logs fails
# the step, whatever the exit status (a report from a thread that outlives main can come with
# status 0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${KAVELO_FUZZ_SECONDS:-30}
logs=$(mktemp -d)
start=$(date +%s)
times=()

report() {
  local rc=$? t
  echo "== times"
  for t in "${times[@]}"; do echo "  $t"; done
  printf '  %-22s %s\n' total "$(clock $(($(date +%s) - start)))"
  rm -rf "$logs"
  return "$rc"
}
trap report EXIT

clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

sanitizer_pattern='(ERROR|WARNING): [A-Za-z]*Sanitizer|SUMMARY: [A-Za-z]*Sanitizer|runtime error:'

# Fails when any of the named files holds a sanitizer report, and shows the report.
no_sanitizer_report() {
  local f found=0
  for f in "$@"; do
    [ -f "$f" ] || continue
    if grep -qE "$sanitizer_pattern" "$f"; then
      echo "sanitizer report in $f:"
      grep -nE -B2 -A30 "$sanitizer_pattern" "$f" | head -n 80
      found=1
    fi
  done
  return "$found"
}

# step NAME FUNCTION: runs FUNCTION with its output shown and kept, times it, and fails on a
# non-zero status or a sanitizer report in the output. (FUNCTION runs where set -e does not
# hold, so each one returns on its own failures.)
step() {
  local name=$1 t0 rc=0
  shift
  echo "== $name"
  t0=$(date +%s)
  "$@" 2>&1 | tee "$logs/step.log" || rc=$?
  times+=("$(printf '%-22s %s' "$name" "$(clock $(($(date +%s) - t0)))")")
  [ "$rc" -eq 0 ] || { echo "$name failed"; exit "$rc"; }
  no_sanitizer_report "$logs/step.log" || { echo "$name failed"; exit 1; }
}

# ctest over a build tree; every test's output (also of those that passed) is then searched.
run_tests() {
  local dir=$1
  rm -f "$dir"/Testing/Temporary/LastTest*.log
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || return 1
  no_sanitizer_report "$dir"/Testing/Temporary/LastTest*.log
}

setup() { bash "$root/scripts/setup.sh"; }

# Line tables are all the debug information the tests need (sanitizer reports and backtraces
# name file and line); full debug information costs a third of the compile time.
flags=()
for lang in C CXX; do
  flags+=("-DCMAKE_${lang}_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
done

lint() {
  # clang-tidy reads the compile commands of a configured tree.
  cmake -S "$root" -B "$root/build" -G Ninja "${flags[@]}" >/dev/null || return 1
  bash "$root/scripts/lint.sh" build
}

normal_build() { bash "$root/scripts/build.sh" build "${flags[@]}"; }
normal_tests() { run_tests "$root/build"; }

sanitizer_build() {
  CC=clang CXX=clang++ bash "$root/scripts/build.sh" build-asan \
    -DKAVELO_SANITIZE=ON -DKAVELO_FUZZ=ON -DKAVELO_BENCH=OFF "${flags[@]}"
}
sanitizer_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests "$root/build-asan"
}

# Each target for a bounded time; the whole output is kept and searched, the end is shown.
fuzzing() {
  local f name work rc out
  local -a seeds
  shopt -s nullglob
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  for f in "$root"/build-asan/fuzz/fuzz_*; do
    name=$(basename "$f")
    work=$(mktemp -d)
    out=$logs/$name.log
    seeds=()
    [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    echo "-- $name"
    rc=0
    sh "$root/tests/support/fuzz_world.sh" "$f" -max_total_time="$fuzz_seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work" "${seeds[@]}" \
      >"$out" 2>&1 || rc=$?
    tail -n 12 "$out"
    rm -rf "$work"
    [ "$rc" -eq 0 ] || { echo "$name failed"; return 1; }
    no_sanitizer_report "$out" || { echo "$name failed"; return 1; }
  done
}

step setup setup
step lint lint
step "normal build" normal_build
step "normal tests" normal_tests
step "sanitizer build" sanitizer_build
step "sanitizer tests" sanitizer_tests
step "fuzzing, ${fuzz_seconds}s each" fuzzing
echo "all test runs passed"
