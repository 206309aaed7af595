#!/usr/bin/env bash
# A private D-Bus session bus for the Evolution Data Server tests; the EDS services
# (source registry, calendar factory) start on it by D-Bus activation.
#   scripts/eds-session.sh DIR          run the bus in the foreground until killed
#   scripts/eds-session.sh --wait DIR   wait (up to 20 s) until the bus answers and the
#                                       source registry is up; exit 1 if not
#   scripts/eds-session.sh --stop DIR   stop, by PID, the EDS services (the owners of
#                                       its names on the bus), then the bus itself
# Everything lives in DIR (created if missing): HOME, the XDG directories the services
# use, and the socket DIR/bus, so clients use DBUS_SESSION_BUS_ADDRESS=unix:path=DIR/bus.
# The calendar files of a source are DIR/data/evolution/calendar/<source UID>/, its
# key file DIR/config/evolution/sources/<source UID>.source.
set -euo pipefail

bus_of() { printf 'unix:path=%s/bus' "$1"; }

ask_bus() {
  DBUS_SESSION_BUS_ADDRESS="$1" dbus-send --session --print-reply=literal \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus "org.freedesktop.DBus.$2" "${@:3}"
}

case "${1:-}" in
  --wait)
    dir="${2:?usage: eds-session.sh --wait DIR}"
    address="$(bus_of "$dir")"
    for _ in $(seq 200); do
      ask_bus "$address" ListNames >/dev/null 2>&1 && break
      sleep 0.1
    done
    # Activates the registry now, so that the first test does not pay for it.
    ask_bus "$address" StartServiceByName string:org.gnome.evolution.dataserver.Sources5 uint32:0 \
      >/dev/null 2>&1 || exit 1
    exit 0
    ;;
  --stop)
    dir="${2:?usage: eds-session.sh --stop DIR}"
    address="$(bus_of "$dir")"
    [[ -f "$dir/bus.pid" ]] || exit 0
    bus_pid="$(cat "$dir/bus.pid")"
    # The services the bus started own EDS's names: ask the bus for their PIDs.
    pids=()
    if names="$(ask_bus "$address" ListNames 2>/dev/null)"; then
      for name in $names; do
        [[ "$name" == org.gnome.evolution.dataserver.* ]] || continue
        pid="$(ask_bus "$address" GetConnectionUnixProcessID "string:$name" 2>/dev/null |
          awk '{print $2}')" || continue
        [[ "$pid" =~ ^[0-9]+$ && "$pid" != "$bus_pid" && "$pid" != "$$" ]] && pids+=("$pid")
      done
    fi
    ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
      alive=0
      for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
      ((alive)) || break
      sleep 0.1
    done
    ((${#pids[@]})) && kill -KILL "${pids[@]}" 2>/dev/null || true
    kill "$bus_pid" 2>/dev/null || true
    exit 0
    ;;
esac

dir="${1:?usage: eds-session.sh DIR}"
mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/runtime"
chmod 700 "$dir/runtime"
dir="$(cd "$dir" && pwd)"
echo $$ >"$dir/bus.pid"

export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime"
# No dconf, no GNOME Online Accounts, no keyring prompts in a test session.
export GSETTINGS_BACKEND=memory GIO_USE_VFS=local
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
exec dbus-daemon --session --nofork --nopidfile --address="$(bus_of "$dir")" </dev/null
