#!/bin/sh
# with_session_bus.sh [--keyring] TEST-BINARY GTEST-FILTER
# Runs the test cases inside a private session bus, in a temporary HOME and XDG_RUNTIME_DIR.
# With --keyring an unlocked keyring daemon serves the Secret Service on that bus and is ended
# afterwards; without it the bus has no Secret Service running (a headless session).
set -eu
keyring=no
if [ "$1" = --keyring ]; then
    keyring=yes
    shift
fi
bin=$1
filter=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
mkdir -m 0700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
# The cases run only when this names their bus, so a plain run never reaches a real keyring.
if [ $keyring = yes ]; then
    export KAVELO_TEST_PRIVATE_BUS=keyring
else
    export KAVELO_TEST_PRIVATE_BUS=headless
fi
out="$tmp/output"
export out
# The inner script expands its own variables.
# shellcheck disable=SC2016
dbus-run-session -- sh -c '
    keyring=$1 bin=$2 filter=$3
    if [ $keyring = yes ]; then
        # The one line read (a bare line end) becomes the password of the new login keyring.
        echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
        daemon=$!
        trap "kill $daemon 2>/dev/null; wait $daemon 2>/dev/null" EXIT
        i=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
                grep -q "boolean true"; do
            i=$((i + 1))
            [ $i -lt 100 ] || { echo "keyring daemon did not start" >&2; exit 1; }
            sleep 0.1
        done
    fi
    rc=0
    "$bin" --gtest_filter="$filter" >"$out" 2>&1 || rc=$?
    cat "$out"
    # A filter that selects nothing, or cases that skip themselves here, are failures too.
    grep -q "^\[==========\] Running [1-9]" "$out" || { echo "no test ran" >&2; exit 1; }
    ! grep -q "^\[  SKIPPED \]" "$out" || { echo "a case was skipped" >&2; exit 1; }
    exit $rc
' sh "$keyring" "$bin" "$filter"
