#!/bin/sh
# isolated.sh COMMAND [ARGS...]
# Runs COMMAND out of reach of every other run on the machine where that can be made (root):
# in a PID namespace whose /proc lists only its processes (the application's stray-core sweep
# at start sees only them), a network namespace with only loopback (ports and abstract sockets,
# such as an X display's, are its own) and a /tmp of its own (the X server's lock files).
# Otherwise as it is.
set -eu
if [ "${1:-}" = --inside ]; then
    shift
    /usr/sbin/ip link set lo up
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    exec "$@"
fi
if unshare --pid --fork --mount-proc --net true 2>/dev/null; then
    exec unshare --pid --fork --mount-proc --net --propagation private sh "$0" --inside "$@"
fi
exec "$@"
