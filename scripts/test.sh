#!/usr/bin/env bash
# Sets up (installs what is missing, builds) and runs every test, with private
# sound servers for the audio tests, PulseAudio and PipeWire (stopped by PID when
# the script ends).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVE_BUILD_DIR:-$root/build}"
TOLVE_BUILD_DIR="$build" "$root/scripts/setup.sh"

sound_dir="$(mktemp -d "${TMPDIR:-/tmp}/tolve-sound-XXXXXX")"
"$root/scripts/sound-server.sh" "$sound_dir/pulse" >"$sound_dir/pulse.log" 2>&1 &
pulse_pid=$!
"$root/scripts/sound-server.sh" --pipewire "$sound_dir/pipewire" >"$sound_dir/pipewire.log" 2>&1 &
pipewire_pid=$!
stop_sound_servers() {
  kill "$pulse_pid" "$pipewire_pid" 2>/dev/null || true
  wait "$pulse_pid" "$pipewire_pid" 2>/dev/null || true
  rm -rf "$sound_dir"
}
trap stop_sound_servers EXIT
trap 'exit 1' INT TERM HUP

for server in pulse pipewire; do
  if ! "$root/scripts/sound-server.sh" --wait "$sound_dir/$server"; then
    echo "test: the private $server sound server did not start:" >&2
    cat "$sound_dir/$server.log" >&2
    exit 1
  fi
done
export TOLVE_TEST_PULSE_SERVER="unix:$sound_dir/pulse/native"
export TOLVE_TEST_PIPEWIRE_SERVER="unix:$sound_dir/pipewire/native"

# A private session bus on which the EDS services start by D-Bus activation, and a
# private CalDAV server for EDS's CalDAV calendar; both stopped by PID at the end.
eds_dir="$(mktemp -d "${TMPDIR:-/tmp}/tolve-eds-XXXXXX")"
"$root/scripts/eds-session.sh" "$eds_dir" >"$eds_dir/session.log" 2>&1 &
eds_pid=$!
caldav_dir="$(mktemp -d "${TMPDIR:-/tmp}/tolve-caldav-XXXXXX")"
caldav_port="$(( 20000 + RANDOM % 20000 ))"
"$root/scripts/caldav-server.sh" "$caldav_dir" "$caldav_port" >"$caldav_dir/server.log" 2>&1 &
caldav_pid=$!
stop_calendar_servers() {
  "$root/scripts/eds-session.sh" --stop "$eds_dir" || true
  kill "$eds_pid" "$caldav_pid" 2>/dev/null || true
  wait "$eds_pid" "$caldav_pid" 2>/dev/null || true
  rm -rf "$eds_dir" "$caldav_dir"
}
trap 'stop_calendar_servers; stop_sound_servers' EXIT
if ! "$root/scripts/eds-session.sh" --wait "$eds_dir"; then
  echo "test: the private EDS session did not start:" >&2
  cat "$eds_dir/session.log" >&2
  exit 1
fi
if ! "$root/scripts/caldav-server.sh" --wait "$caldav_dir" "$caldav_port"; then
  echo "test: the private CalDAV server did not start:" >&2
  cat "$caldav_dir/server.log" >&2
  exit 1
fi
export TOLVE_TEST_EDS_BUS="unix:path=$eds_dir/bus" TOLVE_TEST_EDS_DIR="$eds_dir"
export TOLVE_TEST_CALDAV_URL="http://127.0.0.1:$caldav_port/test/calendar/" TOLVE_TEST_CALDAV_DIR="$caldav_dir"

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
# The Debian package, unpacked, against the same sound server and EDS bus.
TOLVE_BUILD_DIR="$build" "$root/scripts/test-package.sh"
"$root/scripts/test-node.sh"

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# minute of each fuzz target.
TOLVE_BUILD_DIR="$build" "$root/scripts/sanitize-and-fuzz.sh"
