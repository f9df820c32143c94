#!/bin/sh
# fuzz_world.sh COMMAND [ARGS...]
# Runs a fuzz target apart from the machine where that can be made (root). Arbitrary page
# commands reach "connect", whose start work loads the IPv6 block through the helper and, in
# TUN mode, could set the resolver: here they land in a network namespace with only loopback,
# with a /run and an /etc/resolv.conf of its own. Otherwise as it is.
set -eu
if [ "${1:-}" = --inside ]; then
    shift
    /usr/sbin/ip link set lo up
    copy=$(mktemp)
    cat /etc/resolv.conf >"$copy" 2>/dev/null || true
    mount -t tmpfs -o mode=0755 tmpfs /run
    if [ -f /etc/resolv.conf ] && [ ! -L /etc/resolv.conf ]; then
        mount --bind "$copy" /etc/resolv.conf
    fi
    rm -f "$copy"
    exec "$@"
fi
if [ "$(id -u)" = 0 ] && unshare --pid --fork --mount-proc --net --mount true 2>/dev/null; then
    exec unshare --pid --fork --mount-proc --net --mount --propagation private sh "$0" --inside "$@"
fi
exec "$@"
