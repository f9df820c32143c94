#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [DIR] [extra cmake arguments...]
# Compiles through ccache when it is installed (KAVELO_CCACHE=0 turns that off). Paths are
# taken relative to this checkout, so a clone in another folder hits what an earlier build of
# the same sources stored.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
launcher=()
if [ "${KAVELO_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  # Set in the launcher, so that a later "ninja -C DIR" compiles the same way. The working
  # directory is left out of the key (the debug information names the first clone's paths);
  # the precompiled headers need the sloppiness (their defines and the headers' times), and
  # ccache still hashes the headers' contents.
  ccache=(env "CCACHE_BASEDIR=$root" CCACHE_NOHASHDIR=true
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ccache)
  list=$(
    IFS=';'
    echo "${ccache[*]}"
  )
  launcher=("-DCMAKE_C_COMPILER_LAUNCHER=$list" "-DCMAKE_CXX_COMPILER_LAUNCHER=$list")
elif [ "${KAVELO_CCACHE:-1}" = 0 ]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
cmake -S "$root" -B "$root/$dir" -G Ninja "${launcher[@]}" "$@"
cmake --build "$root/$dir" -j "$(nproc)"
if [ -x "$root/scripts/fetch-xray.sh" ]; then
  bash "$root/scripts/fetch-xray.sh" "$root/$dir"
fi
