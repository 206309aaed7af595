#!/usr/bin/env bash
# Runs a private PulseAudio server for the tests, in the foreground, until killed.
#   scripts/sound-server.sh DIR         run the server
#   scripts/sound-server.sh --wait DIR  wait (up to 10 s) until that server answers
#                                       and both devices deliver sound; exit 1 if not
# Everything lives in DIR (created if missing): config, runtime dir, home, and the
# socket DIR/native, so clients use PULSE_SERVER=unix:DIR/native. Devices:
#   speakers  null sink, the default sink (what "the computer plays")
#   micsink   null sink whose monitor feeds...
#   mic       a remapped source, the default source (what "the microphone hears")
# A null sink renders in blocks as long as the shortest latency its listeners ask
# for, 2 s when none asks, so a new recording could wait that long for its first
# samples. Loopbacks into a third null sink ask for about 50 ms, which keeps both
# sinks rendering in short blocks as sound cards do, and leave shorter blocks to
# the recording's own request.
# No daemonising, no autospawn, no idle exit; runs as root too (with a warning).
set -euo pipefail

if [[ "${1:-}" == --wait ]]; then
  export PULSE_SERVER="unix:${2:?usage: sound-server.sh --wait DIR}/native"
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  # 3840 bytes is 20 ms of the server's default format.
  for device in speakers.monitor mic; do
    bytes="$(timeout 8 parec --latency-msec=20 -d "$device" 2>/dev/null | head -c 3840 | wc -c)" || true
    [[ "$bytes" == 3840 ]] || exit 1
  done
  exit 0
fi

dir="${1:?usage: sound-server.sh DIR}"
mkdir -p "$dir/runtime" "$dir/home"
chmod 700 "$dir/runtime"
dir="$(cd "$dir" && pwd)"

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

printf 'autospawn = no\n' >"$dir/client.conf"

export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime"
export PULSE_CLIENTCONFIG="$dir/client.conf"
unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
exec pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --system=no --realtime=no --high-priority=no \
  --log-target=stderr </dev/null
