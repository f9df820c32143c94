#!/usr/bin/env bash
# Installs what is needed, builds, and starts the client. Without a display it writes a picture
# of the window instead and says how to connect from the command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" build
app=$root/build/bin/kavelo

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

echo "Нет дисплея (DISPLAY и WAYLAND_DISPLAY не заданы): окно не открыть."
shot=$root/build/kavelo-window.png
rm -f "$shot"
[ -f "$root/build/share/kavelo/ui/ui.html" ] ||
  echo "Страницы интерфейса нет в build/share/kavelo/ui: окно будет пустым, снимка не будет."
echo "Снимаю окно на виртуальном дисплее…"
# The application writes the snapshot about three seconds after the page has loaded; then it
# is ended the ordinary way (SIGTERM runs its cleanup).
# shellcheck disable=SC2016  # the inner script takes its values as $1 and $2
KV_SNAPSHOT=$shot dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
  "$1" >/dev/null 2>&1 &
  pid=$!
  i=0
  while [ ! -f "$2" ] && [ $i -lt 300 ] && kill -0 $pid 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
  kill -TERM $pid 2>/dev/null
  wait $pid
' sh "$app" "$shot" >/dev/null 2>&1 || true
if [ -f "$shot" ]; then
  echo "Снимок окна: $shot"
else
  echo "Снимок окна не получился; журнал: ${XDG_DATA_HOME:-$HOME/.local/share}/KAVELO/kavelo-app.log"
fi
cat <<TEXT

Подключиться из командной строки:
  $root/build/bin/kavelo-cli connect
(подписка и выбранный сервер — те же, что у приложения; Ctrl+C отключает;
с другой подпиской: kavelo-cli connect ФАЙЛ, «-» вместо файла — стандартный ввод)
TEXT
