#!/bin/sh
# with_polkit.sh RULE BUILD-DIR TEST-BINARY GTEST-FILTER [root]
# Runs the test cases as an unprivileged user (65534) in a network and mount namespace of their
# own (with "root": as root, told the user's id in KAVELO_TEST_USER, for cases that start the
# client as that user themselves and look at the world around it), with a private system bus and polkitd that know the build's polkit action, so that
# pkexec prompts and starts the build's helper as it would on a desktop. RULE is the polkit
# rule for that user and action: "allow", "deny", or "none" (the action's own default: ask an
# authentication agent). /etc/resolv.conf is a private copy, so the helper's DNS changes stay
# inside the test.
set -eu
if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root for the namespaces" >&2; exit 77; }
    exec unshare --mount --net --propagation private sh "$0" --inside "$@"
fi
shift
rule=$1 build=$2 bin=$3 filter=$4 as=${5:-user}
user=65534
action=example.kavelo.client.tun-helper

tmp=$(mktemp -d)
bus=
polkit=
# Run by the trap below, which shellcheck does not follow.
# shellcheck disable=SC2317
cleanup() {
    [ -z "$polkit" ] || kill "$polkit" 2>/dev/null || true
    [ -z "$bus" ] || kill "$bus" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
mkdir -m 755 "$tmp/run-dbus" "$tmp/rules" "$tmp/actions"
cp "$build"/share/polkit-1/actions/*.policy "$tmp/actions/"
cp /etc/resolv.conf "$tmp/resolv.conf"
# The helper keeps its state under /run: a private one, with the bus's directory in it.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 755 /run/dbus
mount --bind "$tmp/run-dbus" /run/dbus
mount --bind "$tmp/rules" /etc/polkit-1/rules.d
mount --bind "$tmp/actions" /usr/share/polkit-1/actions
mount --bind "$tmp/resolv.conf" /etc/resolv.conf
case $rule in
    allow) result=YES ;;
    deny) result=NO ;;
    none) result= ;;
    *) echo "unknown rule $rule" >&2; exit 2 ;;
esac
if [ -n "$result" ]; then
    cat >"$tmp/rules/10-kavelo-test.rules" <<RULE
polkit.addRule(function(action, subject) {
    if (action.id == "$action" && subject.user == "nobody") return polkit.Result.$result;
});
RULE
    chmod 644 "$tmp/rules/10-kavelo-test.rules"
fi
ip link set lo up

dbus-daemon --system --nofork --nopidfile 2>"$tmp/bus.log" &
bus=$!
i=0
until [ -S /run/dbus/system_bus_socket ]; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "no system bus" >&2; exit 1; }; sleep 0.05
done
# polkitd drops to its own user by itself.
/usr/lib/polkit-1/polkitd --no-debug \
    >"$tmp/polkit.log" 2>&1 &
polkit=$!
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
        grep -q "boolean true"; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$tmp/polkit.log" >&2; echo "no polkitd" >&2; exit 1; }
    sleep 0.05
done

mkdir -m 700 "$tmp/home" && chown $user:$user "$tmp/home"
out="$tmp/output"
rc=0
if [ "$as" = root ]; then
    env KAVELO_TEST_USER=$user KAVELO_TEST_POLKIT="$rule" \
        "$bin" --gtest_filter="$filter" >"$out" 2>&1 || rc=$?
else
    setpriv --reuid=$user --regid=$user --clear-groups \
        env HOME="$tmp/home" TMPDIR="$tmp/home" KAVELO_TEST_POLKIT="$rule" \
        "$bin" --gtest_filter="$filter" >"$out" 2>&1 || rc=$?
fi
cat "$out"
grep -q "^\[==========\] Running [1-9]" "$out" || { echo "no test ran" >&2; exit 1; }
! grep -q "^\[  SKIPPED \]" "$out" || { echo "a case was skipped" >&2; exit 1; }
exit $rc
