#!/usr/bin/env bash
# The Node client's and the tolve command's tests, and the check that the
# transcripts in docs/protocol.md are what the helper says, against the built
# helper. Run by scripts/test.sh after set-up; the recording tests use the sound
# server in $TOLVE_TEST_PULSE_SERVER.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TOLVE_BUILD_DIR="${TOLVE_BUILD_DIR:-$root/build}"
export TOLVE_HELPER="$TOLVE_BUILD_DIR/tolve-helper"

status=0
(cd "$root/clients/node" && node --test dist/test/*.test.js) || status=1
node "$root/scripts/protocol-transcripts.mjs" --check || status=1
exit "$status"
