#!/usr/bin/env bash
# Installs what the build, the helper and the tests need (only what is missing),
# then configures and builds. Safe to run again: a no-op when all is in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVE_BUILD_DIR:-$root/build}"

packages=(
  g++ cmake pkg-config dpkg-dev
  nlohmann-json3-dev libical-dev libpulse-dev libsoxr-dev libicu-dev uuid-dev
  libspeexdsp-dev libwebrtc-audio-processing-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils espeak-ng sox tzdata strace
  khal vdirsyncer python3 python3-icalendar
  pipewire pipewire-pulse wireplumber dbus-daemon libsox-fmt-pulse
  libecal2.0-dev libedataserver1.2-dev evolution-data-server dbus-bin radicale binutils
  clang libclang-rt-14-dev libfuzzer-14-dev
  tmux
)

missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# Node 20 and npm for clients/node: the machine's own when there, else Debian's.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [[ "$(id -u)" == 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${TOLVE_BUILD_TYPE:-RelWithDebInfo}" >&2
cmake --build "$build" -j"$(nproc)" >&2

# The Node client and the tolve command: dev dependencies exactly as locked (again
# only when the lock file changed), then the TypeScript build. build/tolve runs it
# and finds the helper beside itself.
client="$root/clients/node"
if [[ ! "$client/node_modules/.package-lock.json" -nt "$client/package-lock.json" ]]; then
  (cd "$client" && npm ci --no-audit --no-fund) >&2
fi
(cd "$client" && npm run --silent build) >&2
ln -sfn "$client/dist/src/cli.js" "$build/tolve"
