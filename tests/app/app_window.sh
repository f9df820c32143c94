#!/bin/sh
# app_window.sh SCENARIO BUILD_DIR SOURCE_DIR
# Runs the desktop application from a private copy of the install tree under a virtual display
# and a private session bus, with HOME, XDG_RUNTIME_DIR and the data directory of its own, and
# checks one behaviour (SCENARIO, see the case below). The page is the built one when the tree
# has it, else the small page beside this script. KV_APP_ROOT names an install tree to run
# instead (an unpacked package).
set -eu
scenario=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd)

if [ "${KV_TEST_INSIDE:-}" != yes ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    root=$tmp/root
    mkdir -p "$tmp/home"
    mkdir -m 0700 "$tmp/runtime"
    if [ -n "${KV_APP_ROOT:-}" ]; then
        root=$KV_APP_ROOT
    else
        mkdir -p "$root/bin" "$root/share/kavelo"
        # A copy, not a link: the install tree is found from the executable's own path.
        cp "$build/bin/kavelo" "$root/bin/kavelo"
        ln -s "$build/bin/kavelo-cli" "$root/bin/kavelo-cli"
        ln -s "$build/lib" "$root/lib"
        ln -s "$build/share/kavelo/xray" "$root/share/kavelo/xray"
        if [ -f "$build/share/kavelo/ui/ui.html" ]; then
            ln -s "$build/share/kavelo/ui" "$root/share/kavelo/ui"
        else
            ln -s "$src/tests/app/page" "$root/share/kavelo/ui"
        fi
    fi
    export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
    export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
    export KV_TEST_INSIDE=yes KV_TMP="$tmp" KV_ROOT="$root"
    # Neither the desktop's settings service nor the accessibility bus is needed.
    export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
    rc=0
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
        sh "$0" "$@" >"$tmp/output" 2>&1 || rc=$?
    # The run's own lines; GTK and bus chatter is left out unless the run failed.
    if [ $rc -ne 0 ]; then cat "$tmp/output"; else grep '^app_window:' "$tmp/output" || true; fi
    exit $rc
fi

tmp=$KV_TMP root=$KV_ROOT
app=$root/bin/kavelo
log=$XDG_DATA_HOME/KAVELO/kavelo-app.log
pids=""
trap 'for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done' EXIT

say() { echo "app_window: $*"; }
fail() {
    say "FAIL: $*"
    [ -f "$log" ] && sed "s/^/log: /" "$log"
    [ -f "$tmp/app.err" ] && tail -n 40 "$tmp/app.err" | sed "s/^/stderr: /"
    exit 1
}

# The running application's status item is on the bus once the window has been built.
await_up() {
    i=0
    until gdbus call --session --dest example.kavelo.client \
            --object-path /org/ayatana/NotificationItem/kavelo \
            --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Id \
            >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -lt 150 ] || fail "the application did not come up"
        kill -0 "$1" 2>/dev/null || fail "the application ended at start"
        sleep 0.1
    done
}

# Waits up to 15 s for process $1 to end; its status in $status.
await_exit() {
    i=0
    while kill -0 "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 150 ] || fail "the application did not end"
        sleep 0.1
    done
    status=0
    wait "$1" || status=$?
}

cleanups() { grep -c 'Завершение работы' "$log" 2>/dev/null || true; }

# shellcheck disable=SC2120  # some scenarios pass a link, the others none
start_app() {
    "$app" "$@" 2>>"$tmp/app.err" &
    apid=$!
    pids="$pids $apid"
}

case $scenario in
snapshot)
    # The stored list shows in the page; the page's own quit ends the application, and
    # cleanup runs once.
    "$build/tests/store_servers" "$src/tests/app/servers.txt"
    export KV_SNAPSHOT="$tmp/window.png"
    # The first start's theme question is answered and the servers tab opened before the
    # snapshot, so the picture shows the list.
    export KV_EVAL='var d = document.getElementById("dialog");
    if (d && !d.hidden) document.getElementById("dialog-ok").click();
    document.querySelector("[data-tab=servers]").click();
    setTimeout(function () {
        var t = document.body.textContent;
        if (window.KV_PLATFORM === "linux" && t.indexOf("Амстердам") >= 0 &&
            t.indexOf("Хельсинки") >= 0)
            window.webkit.messageHandlers.kv.postMessage(JSON.stringify({cmd: "quit"}));
    }, 1500);'
    start_app
    await_exit $apid
    [ -f "$KV_SNAPSHOT" ] || fail "no snapshot was written"
    [ $status -eq 0 ] || fail "status $status"
    grep -q 'Завершение работы: выход' "$log" || fail "the page did not see its servers"
    ! grep -q 'ядро Xray не найдено' "$log" || fail "the core was not found"
    [ "$(cleanups)" = 1 ] || fail "cleanup ran $(cleanups) times"
    # shellcheck disable=SC2046  # png_check prints three words: size, colours, commonest share
    set -- $("$build/tests/png_check" "$KV_SNAPSHOT")
    say "snapshot $1, $2 colours, commonest $3%"
    case $1 in 400x*) ;; *) fail "window of $1" ;; esac
    if [ "$2" -lt 50 ] || [ "$3" -gt 90 ]; then fail "the snapshot is blank"; fi
    saved=$build/tests/app-snapshots/${KV_SNAPSHOT_NAME:-window}.png
    mkdir -p "$build/tests/app-snapshots"
    cp "$KV_SNAPSHOT" "$saved"
    say "saved $saved"
    ;;
handover)
    # A second start hands its link to the first and ends; there is still one application.
    start_app
    first=$apid
    await_up $first
    link='kavelo://connect?sub=https%3A%2F%2Fsub.kavelo.example%2Fabc&x=1'
    "$app" "$link" 2>>"$tmp/app.err" &
    second=$!
    pids="$pids $second"
    await_exit $second
    [ $status -eq 0 ] || fail "the second start ended with $status"
    kill -0 $first 2>/dev/null || fail "the first instance ended"
    i=0
    until grep -q "Получена ссылка (схема kavelo, ${#link} символов)" "$log"; do
        i=$((i + 1))
        [ $i -lt 50 ] || fail "the first instance did not get the link"
        sleep 0.1
    done
    [ "$(grep -c 'Запуск KAVELO' "$log")" = 1 ] || fail "a second controller started"
    kill -TERM $first
    await_exit $first
    [ $status -eq 0 ] || fail "status $status"
    [ "$(cleanups)" = 1 ] || fail "cleanup ran $(cleanups) times"
    ;;
tray)
    # The status item at launch: its texts, its actions and the faint logo.
    start_app
    await_up $apid
    item=$(gdbus call --session --dest example.kavelo.client \
        --object-path /org/ayatana/NotificationItem/kavelo \
        --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
    menu=$(gdbus call --session --dest example.kavelo.client \
        --object-path /org/ayatana/NotificationItem/kavelo/Menu \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 "['label', 'enabled']")
    say "$menu"
    for want in "'IconName': <'kavelo-tray-45'>" "'Title': <'KAVELOVPN — Отключено'>"; do
        case $item in *"$want"*) ;; *) fail "status item lacks $want: $item" ;; esac
    done
    dir=$(printf '%s' "$item" | sed -n "s/.*'IconThemePath': <'\([^']*\)'>.*/\1/p")
    for p in 100 70 45; do
        [ -s "$dir/kavelo-tray-$p.png" ] || fail "no logo at $p%"
    done
    for want in "'label': <'Отключено'>, 'enabled': <false>" "'label': <'Открыть KAVELOVPN'>" \
        "'label': <'Подключить'>" "'label': <'Выход'>"; do
        case $menu in *"$want"*) ;; *) fail "menu lacks $want" ;; esac
    done
    kill -TERM $apid
    await_exit $apid
    ;;
signals)
    # Each termination signal ends the application through its cleanup, once.
    for sig in TERM INT HUP; do
        rm -f "$log"
        start_app
        await_up $apid
        kill -$sig $apid
        kill -$sig $apid 2>/dev/null || true
        await_exit $apid
        [ $status -eq 0 ] || fail "SIG$sig: status $status"
        [ "$(cleanups)" = 1 ] || fail "SIG$sig: cleanup ran $(cleanups) times"
        say "SIG$sig: one cleanup"
    done
    ;;
poweroff)
    # logind's PrepareForShutdown runs the cleanup; the quit that follows does not run it again.
    dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$tmp/sysbus" 4>"$tmp/sysbus.pid"
    syspid=$(cat "$tmp/sysbus.pid")
    pids="$pids $syspid"
    DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$tmp/sysbus")
    export DBUS_SYSTEM_BUS_ADDRESS
    mkfifo "$tmp/logind.in"
    "$build/tests/fake_logind" "$DBUS_SYSTEM_BUS_ADDRESS" <"$tmp/logind.in" >"$tmp/logind.out" &
    pids="$pids $!"
    exec 5>"$tmp/logind.in"
    start_app
    await_up $apid
    echo shutdown >&5
    i=0
    until grep -q 'Завершение работы: выключение системы' "$log" 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 50 ] || fail "PrepareForShutdown did not run the cleanup"
        sleep 0.1
    done
    kill -TERM $apid
    await_exit $apid
    [ "$(cleanups)" = 1 ] || fail "cleanup ran $(cleanups) times"
    exec 5>&-
    ;;
locked)
    # A headless client holding the data directory keeps the application out, with a message.
    mkfifo "$tmp/bridge.in"
    "$root/bin/kavelo-cli" bridge <"$tmp/bridge.in" >/dev/null 2>&1 &
    pids="$pids $!"
    exec 5>"$tmp/bridge.in"
    i=0
    until [ -s "$XDG_DATA_HOME/KAVELO/controller.lock" ]; do
        i=$((i + 1))
        [ $i -lt 100 ] || fail "the bridge did not start"
        sleep 0.1
    done
    start_app
    await_exit $apid
    [ $status -eq 1 ] || fail "status $status"
    grep -q 'уже использует процесс' "$tmp/app.err" || fail "no message: $(cat "$tmp/app.err")"
    exec 5>&-
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
say "$scenario passed"
