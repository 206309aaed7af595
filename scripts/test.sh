#!/usr/bin/env bash
# Sets up (installs what is missing, builds) and runs every test, with a private
# sound server for the audio tests (stopped by PID when the script ends).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVE_BUILD_DIR:-$root/build}"
TOLVE_BUILD_DIR="$build" "$root/scripts/setup.sh"

sound_dir="$(mktemp -d "${TMPDIR:-/tmp}/tolve-sound-XXXXXX")"
"$root/scripts/sound-server.sh" "$sound_dir" >"$sound_dir/server.log" 2>&1 &
sound_pid=$!
stop_sound_server() {
  kill "$sound_pid" 2>/dev/null || true
  wait "$sound_pid" 2>/dev/null || true
  rm -rf "$sound_dir"
}
trap stop_sound_server EXIT
trap 'exit 1' INT TERM HUP

if ! "$root/scripts/sound-server.sh" --wait "$sound_dir"; then
  echo "test: the private sound server did not start:" >&2
  cat "$sound_dir/server.log" >&2
  exit 1
fi
export TOLVE_TEST_PULSE_SERVER="unix:$sound_dir/native"

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# minute of each fuzz target.
TOLVE_BUILD_DIR="$build" "$root/scripts/sanitize-and-fuzz.sh"
