#!/usr/bin/env bash
# tidy_cache_check.sh SOURCE_DIR
# The clang-tidy result cache on a small project of its own with a real clang-tidy: what is
# unchanged comes from the cache, and a changed header (also one included through another
# header), a removed NOLINT, a changed command or a changed configuration makes every unit
# that depends on it analysed again, findings and all. A copy of the project in another
# folder reuses the results.
set -euo pipefail
src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "tidy_cache_check: FAIL: $*"
  exit 1
}
export KAVELO_TIDY_CACHE=$tmp/cache
proj=$tmp/one

write_project() {
  local d=$1
  mkdir -p "$d/lib" "$d/build"
  cat >"$d/.clang-tidy" <<'EOF'
Checks: '-*,bugprone-integer-division'
WarningsAsErrors: '*'
HeaderFilterRegex: '.*'
EOF
  printf '#pragma once\ninline int twice(int a) { return a * 2; }\n' >"$d/lib/shared.h"
  printf '#pragma once\n#include "shared.h"\n' >"$d/lib/middle.h"
  printf '#pragma once\ninline int other(int a) { return a + 1; }\n' >"$d/lib/other.h"
  printf '#include "shared.h"\nint a() { return twice(1); }\n' >"$d/lib/a.cpp"
  printf '#include "shared.h"\nint b() { return twice(2); }\n' >"$d/lib/b.cpp"
  printf '#include "middle.h"\nint m() { return twice(3); }\n' >"$d/lib/m.cpp"
  printf '#include "other.h"\nint c() { return other(4); }\n' >"$d/lib/c.cpp"
  write_database "$d" -O2
}

write_database() {
  local d=$1 flag=$2 sep="" f
  {
    echo "["
    for f in a b m c; do
      printf '%s{"directory": "%s/build", "command": "clang++-14 -std=c++20 %s -o %s.o -c %s/lib/%s.cpp", "file": "%s/lib/%s.cpp"}\n' \
        "$sep" "$d" "$flag" "$f" "$d" "$f" "$d" "$f"
      sep=","
    done
    echo "]"
  } >"$d/build/compile_commands.json"
}

# Runs the cache over the four units of project $1; expects exit status $2 and, per unit in
# the order a b m c, "analysed" or "cached" ($3..$6).
check() {
  local d=$1 want_rc=$2 rc=0 u got
  shift 2
  python3 "$src/scripts/tidy-cache.py" --root "$d" --build "$d/build" --jobs 2 --list \
    "$d/lib/a.cpp" "$d/lib/b.cpp" "$d/lib/m.cpp" "$d/lib/c.cpp" >"$tmp/out" 2>&1 || rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "step $step: exit status $rc, not $want_rc: $(cat "$tmp/out")"
  for u in a b m c; do
    got=$(awk -v f="lib/$u.cpp" '$2 == f && ($1 == "analysed" || $1 == "cached") { print $1 }' \
      "$tmp/out")
    [ "$got" = "$1" ] || fail "step $step: lib/$u.cpp was \"$got\", not \"$1\": $(cat "$tmp/out")"
    shift
  done
}

write_project "$proj"
step=first
check "$proj" 0 analysed analysed analysed analysed
step=unchanged
check "$proj" 0 cached cached cached cached

# A finding in the shared header: every unit that includes it, directly or not, is analysed
# and fails; the unit that does not include it stays cached.
step=header
printf '#pragma once\ninline double twice(int a) { return a / 2; }\n' >"$proj/lib/shared.h"
check "$proj" 1 analysed analysed analysed cached
grep -q 'shared.h:2:.*bugprone-integer-division' "$tmp/out" || fail "the finding is not shown"
step="header again"
check "$proj" 1 analysed analysed analysed cached

# The finding silenced by a NOLINT is clean, and a removed NOLINT is analysed again.
step=nolint
printf '#pragma once\ninline double twice(int a) { return a / 2; }  // NOLINT\n' >"$proj/lib/shared.h"
check "$proj" 0 analysed analysed analysed cached
step="nolint cached"
check "$proj" 0 cached cached cached cached
step="nolint removed"
printf '#pragma once\ninline double twice(int a) { return a / 2; }\n' >"$proj/lib/shared.h"
check "$proj" 1 analysed analysed analysed cached
printf '#pragma once\ninline int twice(int a) { return a * 2; }\n' >"$proj/lib/shared.h"

# Other flags (a macro, a standard) can change what a unit means.
step="command line"
write_database "$proj" -O1
check "$proj" 0 analysed analysed analysed analysed
write_database "$proj" -O2

# Another configuration: everything again.
step=configuration
printf "Checks: '-*,bugprone-integer-division,performance-*'\nWarningsAsErrors: '*'\n" >"$proj/.clang-tidy"
check "$proj" 0 analysed analysed analysed analysed

# The same project in another folder: the results of the first are reused.
step=clone
write_project "$tmp/two"
check "$tmp/two" 0 cached cached cached cached
echo "tidy_cache_check: passed"
