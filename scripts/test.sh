#!/usr/bin/env bash
# Sets up (installs what is missing, builds) and runs every test.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVE_BUILD_DIR:-$root/build}"
TOLVE_BUILD_DIR="$build" "$root/scripts/setup.sh"

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
