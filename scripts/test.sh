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

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
"$root/scripts/test-node.sh"
