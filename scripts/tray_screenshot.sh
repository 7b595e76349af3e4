#!/usr/bin/env bash
# Demonstration, not part of the tests: the hub's tray icon and its menu in a real xfce4-panel on a
# virtual display, with demo instances of Mirrow and tessavo and two hubs of one group, saved as a
# screenshot (pictures/tray-menu.png by default).
#   scripts/tray_screenshot.sh [output.png]
# Needs, besides the build: xfce4-panel xdotool imagemagick xvfb dbus-daemon python3.
set -euo pipefail

cd "$(dirname "$0")/.."
out=${1:-pictures/tray-menu.png}
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
for program in xfce4-panel xdotool import Xvfb dbus-daemon python3; do
  command -v $program >/dev/null || { echo "tray_screenshot: $program is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zelmora-tray-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
export XDG_CACHE_HOME=$work/home/.cache XDG_DATA_HOME=$work/home/.local/share XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_CONFIG_HOME/Zelmora" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1

wait_for() {  # wait_for <tries of 0.1 s> <command...>
  local tries=$1; shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# The display and the session bus.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 720x420x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 100 test -s "$work/display"
export DISPLAY=:$(cat "$work/display")
read -r DBUS_SESSION_BUS_ADDRESS bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SESSION_BUS_ADDRESS

# The panel: its notification plugin is the status-notifier host and watcher.
xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
pids+=($!)
has_watcher() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
    org.kde.StatusNotifierWatcher | grep -q true
}
wait_for 150 has_watcher || { echo "no notification area in the panel" >&2; cat "$work/panel.log" >&2; exit 1; }

# Demo instances: two of Mirrow told apart by their labels, one of tessavo.
# A product's port must lie in 1024..49151 (outside it the hub uses the default port, and the
# product drops out of the picture), while the kernel's ephemeral ports start at 32768 and run past
# 49151: so a free port is tried at random in 20000..31999, as the demo does.
free_port() {
  python3 - "$@" <<'PY'
import random, socket, sys
taken = {int(p) for p in sys.argv[1:]}
for _ in range(200):
    port = random.randrange(20000, 32000)
    if port in taken:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    sys.exit("no free port in 20000..31999")
PY
}
mirrow_port=$(free_port); tessavo_port=$(free_port "$mirrow_port")
cat >"$XDG_CONFIG_HOME/Zelmora/settings.json" <<JSON
{ "SOFTWARE\\\\Zelmora\\\\Mirrow\\\\User_Settings": { "AIListenerPort": "$mirrow_port" },
  "SOFTWARE\\\\Zelmora\\\\tessavo\\\\User_Settings": { "AIListenerPort": "$tessavo_port" } }
JSON
"$build/zelmora-demo-product" --product mirrow --port "$mirrow_port" --slot 1 --slot 2 \
  --label "1=Sales db" --label "2=Archive db" </dev/null >"$work/mirrow.log" 2>&1 &
pids+=($!)
"$build/zelmora-demo-product" --product tessavo --port "$tessavo_port" --label "1=Contoso tenant" </dev/null >"$work/tessavo.log" 2>&1 &
pids+=($!)
wait_for 100 grep -q ready "$work/mirrow.log"
wait_for 100 grep -q ready "$work/tessavo.log"

# Two hubs of one group, as two AI clients would start them; the first shows the icon.
start_hub() {  # start_hub <name> <client name>
  mkfifo "$work/$1.in"
  "$build/ZelmoraMCPHub" <"$work/$1.in" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
  exec {fd}>"$work/$1.in"
  printf '%s\n' "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"$2\",\"version\":\"1\"}}}" >&$fd
}
start_hub first claude-code
first_pid=${pids[-1]}
wait_for 100 grep -q "this hub shows the tray icon" "$work/first.err"
start_hub second codex-mcp-client
wait_for 100 grep -q '"id":1' "$work/second.out"
sleep 3  # the panel draws the new item; the first menu is built
[ -n "${KEEP_WORK:-}" ] && gdbus call --session -d "org.kde.StatusNotifierItem-$first_pid-1" -o /MenuBar -m com.canonical.dbusmenu.GetLayout -- 0 -1 "[]"

# Find the icon by its blue ground, open its menu, then the Mirrow submenu.
import -window root "$work/panel.png"
position=$(convert "$work/panel.png" txt:- | awk -F'[ ,:]+' '/#1F5FBF/{print $1, $2; exit}' || true)
[ -n "$position" ] || { echo "the icon is not in the panel" >&2; cp "$work/panel.png" "$out"; exit 1; }
read -r x y <<<"$position"
xdotool mousemove $((x + 4)) $((y + 4)) click 1
sleep 3  # the menu is built afresh: a discovery of every product
xdotool mousemove $((x - 150)) $((y + 39))  # onto the first family: its submenu opens
sleep 1.5
mkdir -p "$(dirname "$out")"
import -window root "$out"
echo "saved $out"
[ -n "${KEEP_WORK:-}" ] && gdbus call --session -d "org.kde.StatusNotifierItem-$first_pid-1" -o /MenuBar -m com.canonical.dbusmenu.GetLayout -- 0 1 "['label']"
true
