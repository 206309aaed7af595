#!/usr/bin/env bash
# Installs what the build, the helper and the tests need (only what is missing),
# then configures and builds. Safe to run again: a no-op when all is in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVE_BUILD_DIR:-$root/build}"

packages=(
  g++ cmake pkg-config
  nlohmann-json3-dev libical-dev libpulse-dev libsoxr-dev libicu-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils espeak-ng sox tzdata strace
  clang libclang-rt-14-dev libfuzzer-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [[ "$(id -u)" == 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${TOLVE_BUILD_TYPE:-RelWithDebInfo}" >&2
cmake --build "$build" -j"$(nproc)" >&2
