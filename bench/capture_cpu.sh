#!/usr/bin/env bash
# What recording costs the recorder, side by side with the tools people use today.
#   bench/capture_cpu.sh [--pipewire] [--echo-cancel] [--also NAME=HELPER]... [SECONDS] [ROUNDS]
#                                         (defaults 20 and 3; build first: scripts/setup.sh)
# On a private sound server (PulseAudio, or PipeWire's pulse server) speech plays
# into the default sink and a tone into the microphone for the whole run. Each
# round records both sources with each recorder in turn, the order rotating from
# round to round:
#   helper     tolve-helper: both sources mixed, 16 kHz, level events (its standard
#              output a pipe, as a host gives it)
#   parecord   two `parecord --latency-msec=20`, one file per source, no mixing
#   sox-m      `sox -m` of the two sources into one 16 kHz file
# Each recorder is started afresh, given a second to settle, then measured for
# SECONDS: its CPU time from the kernel's per-thread accounting
# (/proc/PID/task/*/schedstat, nanoseconds, all threads of all its processes), its
# context switches (/proc/PID/task/*/status), and the sound server's CPU over the
# same window (which the server spends for all clients, players included). The
# summary gives each recorder's median and spread, and the ratio peer / helper round by round. For the helper
# it also notes the level events per second of audio, and how long after
# "audio.start" the first samples reached the file (polled every 2 ms).
# --echo-cancel adds the recorder "helper-ec": the helper under test asked for
# "echoCancel" (and nothing else), measured in the same rounds.
# --also NAME=HELPER adds another build of the helper (an earlier commit's, say) as
# the recorder "NAME", measured in the same rounds, for a before/after on the same
# load; the ratios are against the helper under test.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
helper="${TOLVE_BUILD_DIR:-$root/build}/tolve-helper"
kind=()
names=(helper parecord sox-m)
declare -A helpers=([helper]="$helper")
declare -A members=()  # further members of "audio.start", by recorder
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --pipewire) kind=(--pipewire); shift ;;
    --echo-cancel)
      names+=(helper-ec)
      helpers[helper-ec]="$helper"
      members[helper-ec]=',"echoCancel":true'
      shift ;;
    --also)
      [[ "${2:-}" == ?*=?* ]] || { echo "bench: --also takes NAME=HELPER" >&2; exit 2; }
      names+=("${2%%=*}")
      helpers["${2%%=*}"]="${2#*=}"
      shift 2 ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
done
seconds="${1:-20}"
rounds="${2:-3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolve-bench-XXXXXX")"

"$root/scripts/sound-server.sh" "${kind[@]}" "$work/server" >"$work/server.log" 2>&1 &
server_pid=$!
players=()
recorders=()   # PIDs of the recorder being measured
reader=""      # PID of what reads the helper's standard output
cleanup() {
  local pid
  for pid in "${recorders[@]}" "${players[@]}" $reader; do kill "$pid" 2>/dev/null || true; done
  kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
"$root/scripts/sound-server.sh" --wait "$work/server" || { cat "$work/server.log" >&2; exit 1; }
export PULSE_SERVER="unix:$work/server/native"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" TOLVE_CALENDAR_STORE=vdir
mkdir -p "$HOME"

# The sources, long enough for the whole run.
total=$((rounds * ${#names[@]} * (seconds + 6) + 30))
espeak-ng -w "$work/speech.wav" "The meeting starts now. Welcome everyone, \
  let us go through the agenda and the numbers of the last quarter." 2>/dev/null
sox -q "$work/speech.wav" -r 48000 -c 2 -t pulseaudio speakers repeat "$((total / 4))" 2>/dev/null &
players+=($!)
sox -q -n -r 48000 -c 2 -t pulseaudio micsink synth "$total" sine 440 vol 0.3 2>/dev/null &
players+=($!)

# Sums a field over every thread of the given processes.
cpu_ns() {
  local pid t run rest sum=0
  for pid; do
    for t in /proc/"$pid"/task/*/schedstat; do
      read -r run rest <"$t" 2>/dev/null || continue
      sum=$((sum + run))
    done
  done
  echo "$sum"
}
switches() {
  local pid sum=0 n
  for pid; do
    n="$(cat /proc/"$pid"/task/*/status 2>/dev/null |
         awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}')"
    sum=$((sum + n))
  done
  echo "$sum"
}
threads() { local pid; for pid; do ls /proc/"$pid"/task; done | sort | tr '\n' ' '; }

server_pids() { pgrep -P "$server_pid" -d ' ' -x 'pulseaudio|pipewire|pipewire-pulse|wireplumber'; }

await() {  # await FILE PATTERN: wait up to 10 s for a line matching PATTERN
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0  # the helper may not have opened it yet
    sleep 0.05
  done
  echo "bench: no $2 in $1" >&2
  exit 1
}

start_helper() {  # start_helper NAME
  rm -f "$work/in" "$work/out-pipe"
  mkfifo "$work/in" "$work/out-pipe"
  # Its standard output is a pipe, as a host's is, read into a file; written
  # straight into the file, each level event would cost it a file system write
  # that no host makes it pay.
  cat "$work/out-pipe" >"$work/out" &
  reader=$!
  "${helpers[$1]}" <"$work/in" >"$work/out-pipe" &
  recorders=($!)
  exec 3>"$work/in"
  await "$work/out" '"event":"ready"'
  local t0
  rm -f "$work/rec.pcm"  # the last round's file would count as first samples
  t0=$(date +%s%N)
  echo '{"id":1,"cmd":"audio.start","path":"'"$work"'/rec.pcm"'"${members[$1]:-}"'}' >&3
  for _ in $(seq 2000); do [[ -s "$work/rec.pcm" ]] && break; sleep 0.002; done
  first_ms=$((($(date +%s%N) - t0) / 1000000))
  await "$work/out" '"started":true'
}
stop_helper() {
  echo '{"id":2,"cmd":"audio.stop"}' >&3
  await "$work/out" '"bytes"'
  exec 3>&-
  wait "${recorders[0]}"
  wait "$reader"
  levels=$(grep -c '"audio-level"' "$work/out" || true)
  bytes=$(grep -o '"bytes":[0-9]*' "$work/out" | cut -d: -f2)
  note="$(awk -v l="$levels" -v b="$bytes" -v f="$first_ms" \
    'BEGIN {printf "%.1f level events per s of audio, first samples after %d ms", l / (b / 32000), f}')"
  rm -f "$work/out"
}

start_parecord() {
  parecord --latency-msec=20 -d speakers.monitor "$work/sys.wav" &
  recorders=($!)
  parecord --latency-msec=20 -d mic "$work/mic.wav" &
  recorders+=($!)
}
start_sox-m() {
  sox -q -m -t pulseaudio -c 1 -r 48000 speakers.monitor -t pulseaudio -c 1 -r 48000 mic \
    -t raw -r 16000 -c 1 -b 16 -e signed-integer "$work/sox.pcm" &
  recorders=($!)
}
stop_others() {
  local pid
  for pid in "${recorders[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${recorders[@]}"; do wait "$pid" 2>/dev/null || true; done
  note=""
}

printf '%s, %s s per recorder and round, %s rounds; load average at start: %s\n' \
  "${kind[0]:---pulseaudio}" "$seconds" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-9s %9s %11s %10s  %s\n' round recorder "CPU %" "switches/s" "server %" note
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do
    name="${names[(r + k) % ${#names[@]}]}"
    if [[ -v "helpers[$name]" ]]; then start_helper "$name"; else "start_$name"; fi
    sleep 1
    servers=($(server_pids))
    before_threads="$(threads "${recorders[@]}")"
    c0=$(cpu_ns "${recorders[@]}"); s0=$(switches "${recorders[@]}"); v0=$(cpu_ns "${servers[@]}")
    t0=$(date +%s%N)
    sleep "$seconds"
    c1=$(cpu_ns "${recorders[@]}"); s1=$(switches "${recorders[@]}"); v1=$(cpu_ns "${servers[@]}")
    t1=$(date +%s%N)
    after_threads="$(threads "${recorders[@]}")"
    if [[ -v "helpers[$name]" ]]; then stop_helper; else stop_others; fi
    recorders=()
    if [[ "$before_threads" != "$after_threads" ]]; then
      note="$note (threads came or went: their time is not all counted)"
    fi
    awk -v r="$((r + 1))" -v n="$name" -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v v=$((v1 - v0)) \
        -v w=$((t1 - t0)) -v note="$note" \
        'BEGIN {printf "%-6s %-9s %9.3f %11.1f %10.3f  %s\n", r, n, 100 * c / w, s * 1e9 / w, 100 * v / w, note}' |
      tee -a "$work/results"
  done
done

# Medians and the spread (lowest to highest) over the rounds, and the ratios
# round by round: a round's recorders run back to back on the same load, so
# the ratio of one round is steadier than the ratio of two medians when the
# machine's load moves between rounds (a peer's cost moved by half between runs).
awk '
  { cpu[$2] = cpu[$2] " " $3; at[$1, $2] = $3; if ($1 > last) last = $1 }
  function sorted(list, a,   n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n
  }
  function median(list,   a, n) {
    n = sorted(list, a)
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function spread(list, digits,   a, n) {
    n = sorted(list, a)
    return sprintf("%." digits "f-%." digits "f", a[1], a[n])
  }
  function ratios(peer, own,   r, list) {
    list = ""
    for (r = 1; r <= last; r++) if (at[r, own] > 0) list = list " " at[r, peer] / at[r, own]
    return list
  }
  function summary(peer, own,   list) {
    list = ratios(peer, own)
    return sprintf("%.2f (rounds %s)", median(list), spread(list, 2))
  }
  END {
    printf "median CPU, %% of one core (lowest-highest): helper %.3f (%s), parecord x2 %.3f (%s), sox -m %.3f (%s)\n",
      median(cpu["helper"]), spread(cpu["helper"], 3), median(cpu["parecord"]), spread(cpu["parecord"], 3),
      median(cpu["sox-m"]), spread(cpu["sox-m"], 3)
    printf "ratio peer / helper, median of the rounds: parecord x2 %s, sox -m %s\n",
      summary("parecord", "helper"), summary("sox-m", "helper")
    for (n in cpu) if (n != "helper" && n != "parecord" && n != "sox-m") {
      printf "%s: median CPU %.3f (%s); ratio to it: parecord x2 %s, sox -m %s; %s / helper %s\n", n,
        median(cpu[n]), spread(cpu[n], 3), summary("parecord", n), summary("sox-m", n), n, summary(n, "helper")
    }
  }' "$work/results"
