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
    # -noreset: the server would otherwise restart whenever its last client leaves, and a start
    # in that moment finds no display.
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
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

# The desktop's browser is a stand-in that only notes the addresses it was given, so that
# nothing the application opens leaves this machine.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
# shellcheck disable=SC2016  # the $1 is the stand-in's own
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened"\n' "$tmp" >"$tmp/browser"
chmod +x "$tmp/browser"
printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\nMimeType=%s\n' \
    "$tmp/browser" 'x-scheme-handler/http;x-scheme-handler/https;' \
    >"$XDG_DATA_HOME/applications/kv-test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=%s\nx-scheme-handler/https=%s\n' \
    kv-test-browser.desktop kv-test-browser.desktop >"$XDG_CONFIG_HOME/mimeapps.list"

# A window manager on the display, as on a desktop: it places, focuses and moves windows.
start_wm() {
    openbox --sm-disable >"$tmp/wm.log" 2>&1 &
    pids="$pids $!"
    i=0
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
        i=$((i + 1))
        [ $i -lt 100 ] || fail "the window manager did not start: $(cat "$tmp/wm.log")"
        sleep 0.1
    done
}

# The id of the visible window of role $1 ("main", "confirm", "refusal"), or nothing.
find_role() {
    for w in $(xdotool search --onlyvisible --name '^KAVELOVPN$' 2>/dev/null); do
        if xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\"\$"; then
            echo "$w"
            return
        fi
    done
}

# Waits up to 15 s, while process $2 runs, for the window of role $1; its id in $wid.
await_window() {
    i=0
    until wid=$(find_role "$1") && [ -n "$wid" ]; do
        i=$((i + 1))
        [ $i -lt 150 ] || fail "no $1 window"
        kill -0 "$2" 2>/dev/null || fail "the application ended before its $1 window"
        sleep 0.1
    done
}

# Waits up to 15 s for the window of role $1 to go.
await_gone() {
    i=0
    while [ -n "$(find_role "$1")" ]; do
        i=$((i + 1))
        [ $i -lt 150 ] || fail "the $1 window stayed"
        sleep 0.1
    done
}

# "X Y" of window $1 on the screen.
position() {
    xdotool getwindowgeometry --shell "$1" | sed -n 's/^[XY]=//p' | tr '\n' ' ' | sed 's/ $//'
}

# No GDK, GTK or GObject assertion in what the application wrote.
no_criticals() {
    if grep -E '(Gdk|Gtk|GLib-GObject|GLib)-CRITICAL' "$tmp/app.err"; then
        fail "criticals on standard error"
    fi
}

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
    # shellcheck disable=SC2089  # the quotes are the script's own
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
navigation)
    # The window never shows another page: told to go to addresses the strict URI parser
    # refuses, and to a plain one, the view requests none of them, the browser gets only the
    # plain one, and the page stays to send its quit.
    python3 "$src/tests/app/note_requests.py" "$tmp/port" "$tmp/requests" &
    pids="$pids $!"
    i=0
    until [ -s "$tmp/port" ]; do
        i=$((i + 1))
        [ $i -lt 100 ] || fail "the local server did not start"
        sleep 0.1
    done
    base="http://127.0.0.1:$(cat "$tmp/port")"
    export KV_SNAPSHOT="$tmp/window.png"
    # shellcheck disable=SC2090  # the quotes are the script's own
    export KV_EVAL="var go = ['$base/a%zz', '$base/?q=%ZZ', '$base/plain'];
    go.forEach(function (u, i) { setTimeout(function () { location.href = u; }, 400 * i); });
    setTimeout(function () {
        window.webkit.messageHandlers.kv.postMessage(JSON.stringify({cmd: 'quit'}));
    }, 2500);"
    start_app
    i=0
    while kill -0 $apid 2>/dev/null && [ $i -lt 150 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    [ ! -s "$tmp/requests" ] || fail "the view requested: $(cat "$tmp/requests")"
    await_exit $apid
    [ $status -eq 0 ] || fail "status $status"
    grep -q 'Завершение работы: выход' "$log" || fail "the page did not stay to quit"
    [ "$(cat "$tmp/opened" 2>/dev/null)" = "$base/plain" ] ||
        fail "the browser got: $(cat "$tmp/opened" 2>/dev/null)"
    say "no request reached $base; the browser got $base/plain"
    ;;
place)
    # Under X11 with a window manager: centred at the first start; moved, quit with Ctrl+Q and
    # started again, the window is where it was left.
    defaults=$XDG_CONFIG_HOME/KAVELO/defaults.json
    start_wm
    start_app
    await_up $apid
    await_window main $apid
    first=$(position "$wid")
    say "first start at $first"
    case $first in 440\ *) ;; *) fail "not centred: $first" ;; esac
    xdotool windowmove "$wid" 173 61
    i=0
    until [ "$(position "$wid")" = "173 61" ]; do
        i=$((i + 1))
        [ $i -lt 50 ] || fail "the window manager did not move the window: $(position "$wid")"
        sleep 0.1
    done
    xdotool windowactivate --sync "$wid" key --clearmodifiers ctrl+q
    await_exit $apid
    [ $status -eq 0 ] || fail "status $status"
    grep -q '"KAVELOMain": *"173 61 400 ' "$defaults" ||
        fail "the place was not kept: $(cat "$defaults")"
    start_app
    await_up $apid
    await_window main $apid
    [ "$(position "$wid")" = "173 61" ] || fail "started again at $(position "$wid")"
    say "started again at 173 61"
    kill -TERM $apid
    await_exit $apid
    # A place on a monitor that is gone gives the centre again.
    sed 's/"173 61 400 /"5000 4000 400 /' "$defaults" >"$tmp/defaults" &&
        mv "$tmp/defaults" "$defaults"
    start_app
    await_up $apid
    await_window main $apid
    [ "$(position "$wid")" = "$first" ] || fail "an off-screen place was kept: $(position "$wid")"
    kill -TERM $apid
    await_exit $apid
    ;;
confirm)
    # The question a link asks takes Enter as "Отмена"; "Продолжить" has to be chosen. The
    # application runs without a network, so an accepted link's download fails at once.
    unshare -n true 2>/dev/null || {
        say "SKIP: no network namespace here"
        exit 77
    }
    start_wm
    link='kavelo://import?url=https%3A%2F%2Fsub.kavelo.example%2Fabc'
    unshare -n "$app" "$link" 2>>"$tmp/app.err" &
    apid=$!
    pids="$pids $apid"
    await_window confirm $apid
    xdotool windowactivate --sync "$wid" key Return
    await_gone confirm
    sleep 2
    kill -0 $apid 2>/dev/null || fail "the application ended"
    ! grep -q '\[Import\]' "$log" || fail "Enter accepted the link: $(grep '\[Import\]' "$log")"
    say "Enter declined"
    # The same question again, through a second start; moving to "Продолжить" accepts.
    unshare -n "$app" "$link" 2>>"$tmp/app.err" &
    pids="$pids $!"
    await_window confirm $apid
    xdotool windowactivate --sync "$wid" key Tab Return
    await_gone confirm
    i=0
    until grep -q '\[Import\]' "$log"; do
        i=$((i + 1))
        [ $i -lt 100 ] || fail "the chosen answer did not start the import"
        sleep 0.1
    done
    say "Tab, Enter accepted"
    kill -TERM $apid
    await_exit $apid
    ;;
locked)
    # A headless client holding the data directory keeps the application out, with a message
    # on standard error and in a dialog that stays until it is closed.
    start_wm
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
    await_window refusal $apid
    sleep 1
    kill -0 $apid 2>/dev/null || fail "the application ended with its dialog open"
    grep -q 'уже использует процесс' "$tmp/app.err" || fail "no message: $(cat "$tmp/app.err")"
    xdotool windowactivate --sync "$wid" key Return
    await_exit $apid
    [ $status -eq 1 ] || fail "status $status"
    exec 5>&-
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
# Whatever the scenario, the application asserted nothing on the way.
no_criticals
say "$scenario passed"
