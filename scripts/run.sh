#!/usr/bin/env bash
# Installs what is needed, builds, and starts the client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" build
if [ -x "$root/build/bin/kavelo" ]; then
  exec "$root/build/bin/kavelo" "$@"
fi
exec "$root/build/bin/kavelo-cli" --help
