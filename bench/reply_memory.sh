#!/usr/bin/env bash
# Peak memory of the helper (VmHWM) for one huge but bounded "cal.events" reply:
# an hourly series over 21 years, some 184,000 occurrences and 52 MB of text.
#   bench/reply_memory.sh              (build first: scripts/setup.sh)
# Goal: the peak stays well below the reply's length: a reply past 4 MiB is measured
# first and then written as it is made. When replies were held whole it was 1.5 times
# the reply, and before that 8 times (420 MB).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
helper="${TOLVE_BUILD_DIR:-$root/build}/tolve-helper"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolve-bench-XXXXXX")"
helper_pid=
cleanup() {
  [[ -n "$helper_pid" ]] && kill "$helper_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

calendar="$work/data/calendars/acc/work"
mkdir -p "$calendar"
printf '%s\r\n' BEGIN:VCALENDAR VERSION:2.0 PRODID:-//bench//bench//EN BEGIN:VEVENT UID:hourly \
  DTSTAMP:20000101T000000Z DTSTART:20000101T000000Z DTEND:20000101T003000Z \
  'SUMMARY:Hourly check-in with a longer title' 'LOCATION:Room 101' RRULE:FREQ=HOURLY \
  END:VEVENT END:VCALENDAR >"$calendar/hourly.ics"

mkfifo "$work/in" "$work/out"
HOME="$work" XDG_DATA_HOME="$work/data" "$helper" <"$work/in" >"$work/out" &
helper_pid=$!
exec 3>"$work/in" 4<"$work/out"
read -r ready <&4
echo '{"id":1,"cmd":"cal.events","from":946684800000,"to":1609459200000}' >&3
bytes=$(head -n 1 <&4 | wc -c)
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$helper_pid/status")
exec 3>&-
wait "$helper_pid" || true
helper_pid=
echo "reply: $bytes bytes; helper peak: $((peak / 1024)) MiB"
