#!/usr/bin/env bash
# CPU time the helper spends per minute of recording with both sources, from its
# own accounting (/proc/<pid>/stat utime + stime), over a real recording on a
# private sound server while a tone plays into the speakers and the microphone.
#   bench/capture_cpu.sh [SECONDS]     (default 30; build first: scripts/setup.sh)
# Budget: under 1% of one core, that is under 0.6 s of CPU per minute.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
helper="${TOLVE_BUILD_DIR:-$root/build}/tolve-helper"
seconds="${1:-30}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolve-bench-XXXXXX")"

"$root/scripts/sound-server.sh" "$work/server" >"$work/server.log" 2>&1 &
server_pid=$!
helper_pid=
cleanup() {
  [[ -n "$helper_pid" ]] && kill "$helper_pid" 2>/dev/null
  kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
"$root/scripts/sound-server.sh" --wait "$work/server" || { cat "$work/server.log" >&2; exit 1; }
export PULSE_SERVER="unix:$work/server/native"

sox -q -n -r 48000 -c 2 "$work/tone.wav" synth "$((seconds + 2))" sine 440 vol 0.3

mkfifo "$work/in"
"$helper" <"$work/in" >"$work/out" &
helper_pid=$!
exec 3>"$work/in"

await() {  # await PATTERN: wait up to 10 s for a line matching PATTERN
  for _ in $(seq 200); do
    grep -q "$1" "$work/out" && return 0
    sleep 0.05
  done
  echo "bench: no $1 from the helper" >&2
  exit 1
}
ticks() { awk '{print $14 + $15}' "/proc/$helper_pid/stat"; }

await '"event":"ready"'
paplay "$work/tone.wav" 2>/dev/null &
paplay --device=micsink "$work/tone.wav" 2>/dev/null &
echo '{"id":1,"cmd":"audio.start","path":"'"$work"'/rec.pcm"}' >&3
await '"started":true'
before="$(ticks)"
t0="$(date +%s.%N)"
sleep "$seconds"
after="$(ticks)"
t1="$(date +%s.%N)"
echo '{"id":2,"cmd":"audio.stop"}' >&3
await '"bytes"'
exec 3>&-

hz="$(getconf CLK_TCK)"
awk -v b="$before" -v a="$after" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
    -v bytes="$(grep -o '"bytes":[0-9]*' "$work/out" | cut -d: -f2)" 'BEGIN {
  cpu = (a - b) / hz; wall = t1 - t0
  printf "recorded %.1f s (file %.1f s of audio); helper CPU %.2f s\n", wall, bytes / 32000, cpu
  printf "CPU per minute of recording: %.3f s = %.2f%% of one core (budget < 1%%)\n", cpu * 60 / wall, 100 * cpu / wall
}'
