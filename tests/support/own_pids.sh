#!/bin/sh
# own_pids.sh COMMAND [ARGS...]
# Runs COMMAND in a PID namespace of its own whose /proc lists only its processes, where one can
# be made (root), else as it is. A program that ends processes by name (the application's
# stray-core sweep at start) then reaches only those of its own run.
if unshare --pid --fork --mount-proc true 2>/dev/null; then
    exec unshare --pid --fork --mount-proc "$@"
fi
exec "$@"
