#!/usr/bin/env bash
# A private CalDAV server (Radicale) on 127.0.0.1 for the tests, in the foreground
# until killed. Anyone may read and write (it listens on the loopback only).
#   scripts/caldav-server.sh DIR PORT         run the server; its data lives in DIR,
#                                             with one calendar at /test/calendar/
#   scripts/caldav-server.sh --wait DIR PORT  wait (up to 10 s) until it answers
set -euo pipefail

if [[ "${1:-}" == --wait ]]; then
  port="${3:?usage: caldav-server.sh --wait DIR PORT}"
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && exit 0
    sleep 0.1
  done
  exit 1
fi

dir="${1:?usage: caldav-server.sh DIR PORT}"
port="${2:?usage: caldav-server.sh DIR PORT}"
calendar="$dir/collections/collection-root/test/calendar"
mkdir -p "$calendar"
printf '{"tag": "VCALENDAR", "D:displayname": "Team"}' >"$calendar/.Radicale.props"
cat >"$dir/rights" <<RIGHTS
[anyone]
user: .*
collection: .*
permissions: RrWw
RIGHTS
cat >"$dir/config" <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = none
[rights]
type = from_file
file = $dir/rights
[storage]
filesystem_folder = $dir/collections
[logging]
level = warning
CONF
exec /usr/bin/radicale --config "$dir/config" </dev/null
