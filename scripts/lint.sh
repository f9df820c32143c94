#!/usr/bin/env bash
# The lint gate: clang-format over every C++ source, shellcheck over every script and clang-tidy
# (checks in .clang-tidy) over every compiled file. Exits non-zero on any finding.
#   scripts/lint.sh [BUILD_DIR]   BUILD_DIR (default build) must be configured: clang-tidy reads
#                                 its compile_commands.json.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${1:-build}
jobs=${KAVELO_LINT_JOBS:-$(nproc)}
cd "$root" || exit 2
failed=()

mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'tools/*.cpp' 'tools/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
mapfile -t scripts < <(git ls-files -- 'scripts/*.sh' 'tests/*.sh' 'bench/*.sh')

echo "-- clang-format (${#sources[@]} files)"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  failed+=("clang-format: run  clang-format -i FILE...  on the files named above")
fi

echo "-- shellcheck (${#scripts[@]} scripts)"
if ! shellcheck -x "${scripts[@]}"; then
  failed+=("shellcheck: fix the lines named above (or, where a warning is wrong, a '# shellcheck disable=SCnnnn' with the reason)")
fi

echo "-- clang-tidy"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure first (bash scripts/build.sh ${1:-build})"
  failed+=("clang-tidy: not run")
else
  # Only the project's own translation units; generated and third-party files stay out.
  mapfile -t units < <(git ls-files -- 'src/*.cpp' 'tests/*.cpp' 'tools/*.cpp' 'fuzz/*.cpp' \
    'bench/*.cpp' | sed "s|^|$root/|" |
    grep -Fxf <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$build/compile_commands.json"))
  # Units whose preprocessed text, command and checks gave a clean result before are skipped
  # (scripts/tidy-cache.py).
  if ! python3 "$root/scripts/tidy-cache.py" --root "$root" --build "$build" --jobs "$jobs" \
    "${units[@]}"; then
    failed+=("clang-tidy: fix the findings named above (a '// NOLINT(check-name)' with the reason only where the check is wrong)")
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "lint failed:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "lint clean"
