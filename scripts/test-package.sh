#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it as a user's machine
# would have it: its fields and files, then, unpacked with dpkg-deb -x into a temp
# root, the helper started through the usr/bin link, which must find its modules in
# usr/lib/tolve: "ready", "ping", "audio.permission" and a short recording against
# the sound server in $TOLVE_TEST_PULSE_SERVER, and "cal.access" through the EDS
# module on the session bus in $TOLVE_TEST_EDS_BUS. Run by scripts/test.sh, which
# starts both; exits 1 when a check fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pulse_server="${TOLVE_TEST_PULSE_SERVER:?test-package: needs a sound server in TOLVE_TEST_PULSE_SERVER (scripts/test.sh starts one)}"
eds_bus="${TOLVE_TEST_EDS_BUS:?test-package: needs the EDS session bus in TOLVE_TEST_EDS_BUS (scripts/test.sh starts one)}"

passed=0
failed=0
pass() {
  echo "test-package: ok    $1"
  passed=$((passed + 1))
}
flunk() {
  echo "test-package: FAIL  $1${2:+: $2}"
  failed=$((failed + 1))
}
check() {  # check NAME COMMAND...: passes when the command succeeds
  local name="$1"
  shift
  if "$@"; then pass "$name"; else flunk "$name"; fi
}

tmp="$(mktemp -d "${TMPDIR:-/tmp}/tolve-test-package-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
if ! deb="$("$root/scripts/package.sh" 2>"$tmp/package.log")"; then
  cat "$tmp/package.log"
  echo "test-package: FAIL  scripts/package.sh; 0 passed, 1 failed"
  exit 1
fi
helper_pid=
finish() {
  if [[ -n "$helper_pid" ]]; then
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap finish EXIT

# The package itself.
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
check "named tolve_<version>_<arch>.deb" test "$(basename "$deb")" = "tolve_${version}_${arch}.deb"
check "architecture is this machine's" test "$arch" = "$(dpkg --print-architecture)"
depends="$(dpkg-deb -f "$deb" Depends)"
recommends="$(dpkg-deb -f "$deb" Recommends)"
check "Depends has libpulse and libsoxr" \
  bash -c '[[ "$1" == *libpulse0* && "$1" == *libsoxr0* && "$1" == *libc6* ]]' _ "$depends"
check "Depends has no EDS library" bash -c '[[ "$1" != *libecal* && "$1" != *libedataserver* ]]' _ "$depends"
check "Recommends has EDS's libraries" \
  bash -c '[[ "$1" == *libecal-2.0* && "$1" == *libedataserver-1.2* ]]' _ "$recommends"

unpacked="$tmp/root"
dpkg-deb -x "$deb" "$unpacked"
lib="$unpacked/usr/lib/tolve"
check "helper and modules in /usr/lib/tolve" \
  test -x "$lib/tolve-helper" -a -f "$lib/tolve-audio.so" -a -f "$lib/tolve-eds.so"
check "/usr/bin/tolve-helper links to it" test "$(readlink "$unpacked/usr/bin/tolve-helper")" = ../lib/tolve/tolve-helper
check "copyright says MIT (Expat)" grep -q '^License: Expat$' "$unpacked/usr/share/doc/tolve/copyright"
sections="$(readelf -S -W "$lib/tolve-helper" "$lib/tolve-audio.so" "$lib/tolve-eds.so")"
check "helper and modules stripped" bash -c '! grep -qE " \.(symtab|debug_[a-z]+) " <<<"$1"' _ "$sections"

# The unpacked helper, through the link, with nothing of this checkout in its
# environment. It reads from a pipe held open by this script (fd 3) until the end.
home="$tmp/home"
mkdir -p "$home"
install -d -m 0700 "$home/runtime"
mkfifo "$tmp/in"
run_helper() {  # run_helper OUTPUT VAR=VALUE...: starts the helper in the background
  local output="$1"
  shift
  # timeout: a helper that does not end with its input does not hold up the run.
  timeout 30 env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/runtime" "$@" \
    "$unpacked/usr/bin/tolve-helper" <"$tmp/in" >"$output" 2>>"$tmp/helper.err" &
  helper_pid=$!
  exec 3>"$tmp/in"
}
stop_helper() {  # stop_helper NAME: closes the helper's input; it must end, with 0
  local status=0
  exec 3>&-
  wait "$helper_pid" 2>/dev/null || status=$?
  helper_pid=
  if ((status == 0)); then pass "$1"; else flunk "$1" "exit status $status"; fi
}
# await OUTPUT PATTERN: the first line of OUTPUT matching the extended regex, within 10 s.
await() {
  local line
  for _ in $(seq 100); do
    if line="$(grep -m1 -E -- "$2" "$1")"; then
      printf '%s' "$line"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
expect() {  # expect NAME OUTPUT PATTERN
  local reply
  if reply="$(await "$2" "$3")"; then pass "$1"; else flunk "$1" "no line matching $3 in: $(tr '\n' ' ' <"$2")"; fi
}

out="$tmp/vdir.out"
run_helper "$out" PULSE_SERVER="$pulse_server" TOLVE_CALENDAR_STORE=vdir
first_line_is_ready() {
  await "$out" . >/dev/null && head -n1 "$out" | grep -qE '^\{"event":"ready","calendar":"[a-z]+"\}$'
}
check '"ready" first' first_line_is_ready
echo '{"id":1,"cmd":"ping"}' >&3
expect '"ping"' "$out" '^\{"id":1,"ok":true,"result":\{"pong":true,'
echo '{"id":2,"cmd":"audio.permission"}' >&3
expect '"audio.permission" (the audio module found)' "$out" '^\{"id":2,"ok":true,"result":\{"screen":(true|false)\}\}$'
printf '{"id":3,"cmd":"audio.start","path":"%s"}\n' "$tmp/rec.pcm" >&3
if await "$out" '^\{"id":3,' >/dev/null; then sleep 0.5; fi
echo '{"id":4,"cmd":"audio.stop"}' >&3
expect '"audio.start" records' "$out" '^\{"id":3,"ok":true,"result":\{"started":true\}\}$'
expect '"audio.stop" has sound' "$out" '^\{"id":4,"ok":true,"result":\{"bytes":[1-9][0-9]*\}\}$'
stop_helper "ends with its input"

out="$tmp/eds.out"
run_helper "$out" DBUS_SESSION_BUS_ADDRESS="$eds_bus" TOLVE_CALENDAR_STORE=eds
echo '{"id":1,"cmd":"cal.access"}' >&3
expect '"cal.access" (the EDS module found)' "$out" '^\{"id":1,"ok":true,"result":\{"granted":true,"status":"full"'
stop_helper "ends with its input, on EDS"

if ((failed)) && [[ -s "$tmp/helper.err" ]]; then
  echo "test-package: the helper's standard error:"
  sed 's/^/  /' "$tmp/helper.err"
fi
echo "test-package: $(du -h "$deb" | cut -f1) $deb; $passed passed, $failed failed"
((failed == 0))
