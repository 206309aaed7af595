#!/usr/bin/env bash
# Runs a private sound server for the tests and benchmarks, until stopped.
#   scripts/sound-server.sh DIR             PulseAudio
#   scripts/sound-server.sh --pipewire DIR  PipeWire with its pulse server and WirePlumber,
#                                           on a session bus of their own
#   scripts/sound-server.sh --wait DIR      wait (up to 10 s) until the server in DIR
#                                           answers and both devices deliver sound;
#                                           exit 1 if not
# The script stays in the foreground as the server's supervisor; every process it
# starts is its child, stopped by PID:
#   SIGTERM, SIGINT, SIGHUP  stop the server and exit
#   SIGUSR1                  restart the server (as a package upgrade does): stop it,
#                            then start it again on the same address with the same devices
#   SIGKILL                  the children die with it (parent-death signal)
# Everything lives in DIR (created if missing): config, runtime dir, home, and the
# socket DIR/native, so clients use PULSE_SERVER=unix:DIR/native. Devices:
#   speakers  null sink, the default sink (what "the computer plays")
#   micsink   null sink whose monitor feeds...
#   mic       a remapped source, the default source (what "the microphone hears")
# PulseAudio's null sink renders in blocks as long as the shortest latency its
# listeners ask for, 2 s when none asks, so a new recording could wait that long
# for its first samples. Loopbacks into a third null sink ask for about 50 ms,
# which keeps both sinks rendering in short blocks as sound cards do, and leave
# shorter blocks to the recording's own request. PipeWire's graph runs in short
# quanta anyway and needs no such help.
# No daemonising, no autospawn, no idle exit; runs as root too.
set -euo pipefail

# 3840 bytes is 20 ms of the server's default format.
devices_deliver() {
  local device bytes
  for device in speakers.monitor mic; do
    bytes="$(timeout 8 parec --latency-msec=20 -d "$device" 2>/dev/null | head -c 3840 | wc -c)" || true
    [[ "$bytes" == 3840 ]] || return 1
  done
}

if [[ "${1:-}" == --wait ]]; then
  export PULSE_SERVER="unix:${2:?usage: sound-server.sh --wait DIR}/native"
  for _ in $(seq 100); do
    [[ -e "$2/ready" ]] && pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  devices_deliver
  exit
fi

kind=pulseaudio
if [[ "${1:-}" == --pipewire ]]; then
  kind=pipewire
  shift
fi
dir="${1:?usage: sound-server.sh [--pipewire] DIR}"
mkdir -p "$dir/runtime" "$dir/home" "$dir/config/pipewire/pipewire-pulse.conf.d"
chmod 700 "$dir/runtime"
dir="$(cd "$dir" && pwd)"
rm -f "$dir/ready"

export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/home/state" PULSE_RUNTIME_PATH="$dir/runtime"
export PULSE_CLIENTCONFIG="$dir/client.conf"
export PULSE_SERVER="unix:$dir/native"
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
printf 'autospawn = no\n' >"$dir/client.conf"

cat >"$dir/server.pa" <<PA
load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micsink rate=48000 sink_properties=device.description=MicSink
load-module module-remap-source source_name=mic master=micsink.monitor channel_map=front-left,front-right master_channel_map=front-left,front-right source_properties=device.description=Mic
set-default-sink speakers
set-default-source mic
load-module module-null-sink sink_name=drain rate=48000 sink_properties=device.description=Drain
load-module module-loopback source=speakers.monitor sink=drain latency_msec=150 source_dont_move=true sink_dont_move=true
load-module module-loopback source=micsink.monitor sink=drain latency_msec=150 source_dont_move=true sink_dont_move=true
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
PA

cat >"$dir/config/pipewire/pipewire-pulse.conf.d/private.conf" <<CONF
pulse.properties = { server.address = [ "unix:$dir/native" ] }
CONF

# Children die with this script even when it is killed outright.
child() { setpriv --pdeathsig KILL -- "$@" </dev/null & }

servers=()   # PIDs of the running server processes
bus_pid=

start_pipewire() {
  if [[ -z "$bus_pid" ]]; then
    child dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus"
    bus_pid=$!
    for _ in $(seq 50); do [[ -S "$dir/bus" ]] && break; sleep 0.1; done
  fi
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
  child pipewire
  servers+=($!)
  for _ in $(seq 50); do [[ -S "$dir/runtime/pipewire-0" ]] && break; sleep 0.1; done
  child wireplumber
  servers+=($!)
  child pipewire-pulse
  servers+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  # The devices, as PulseAudio's server.pa makes them; the pulse server keeps
  # modules loaded by a client that has gone.
  pactl load-module module-null-sink sink_name=speakers rate=48000 \
    sink_properties=device.description=Speakers >/dev/null
  pactl load-module module-null-sink sink_name=micsink rate=48000 \
    sink_properties=device.description=MicSink >/dev/null
  pactl load-module module-remap-source source_name=mic master=micsink.monitor \
    channel_map=front-left,front-right master_channel_map=front-left,front-right \
    source_properties=device.description=Mic >/dev/null
  for _ in $(seq 50); do
    pactl set-default-sink speakers 2>/dev/null && pactl set-default-source mic 2>/dev/null && break
    sleep 0.1
  done
}

start_pulseaudio() {
  rm -f "$dir/native"
  child pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --system=no --realtime=no --high-priority=no --log-target=stderr
  servers+=($!)
}

start() {
  "start_$kind"
  touch "$dir/ready"
}

# Stops the server processes, the session manager first, and waits for them.
stop() {
  rm -f "$dir/ready"
  local pid
  for ((i = ${#servers[@]} - 1; i >= 0; i--)); do kill "${servers[i]}" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  servers=()
}

finish() {  # finish STATUS
  stop
  if [[ -n "$bus_pid" ]]; then
    kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
  fi
  exit "$1"
}

restart=0
trap 'restart=1' USR1
trap 'finish 0' TERM INT HUP
start
while :; do
  status=0
  wait -n "${servers[@]}" || status=$?
  if ((restart)); then
    restart=0
    stop
    start
    continue
  fi
  # A server process ended by itself: take the rest down and say so.
  echo "sound-server: a server process ended (status $status)" >&2
  finish 1
done
