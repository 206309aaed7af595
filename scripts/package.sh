#!/usr/bin/env bash
# Makes the Debian package build/tolve_<version>_<arch>.deb from a stripped Release
# build of the helper and its two modules, built in build-release/ so that build/
# stays as the tests built it:
#   /usr/lib/tolve/tolve-helper, tolve-audio.so, tolve-eds.so
#   /usr/bin/tolve-helper -> ../lib/tolve/tolve-helper
# The helper loads its modules from the directory of /proc/self/exe, which is
# /usr/lib/tolve also when it is started through the link.
# Depends: the libraries of the helper and the audio module, as dpkg-shlibdeps finds
# them. Recommends: those the EDS module adds; EDS is used only where it is installed.
# The version is project(tolve VERSION ...) in CMakeLists.txt.
# Environment: TOLVE_BUILD_DIR (where the package goes, build/), TOLVE_RELEASE_BUILD_DIR
# (build-release/), TOLVE_JOBS (parallel build jobs, nproc).
# Prints the package's path on standard output.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${TOLVE_BUILD_DIR:-$root/build}"
release="${TOLVE_RELEASE_BUILD_DIR:-$root/build-release}"
jobs="${TOLVE_JOBS:-$(nproc)}"

join() {
  local separator="$1" first="$2"
  shift 2
  printf '%s' "$first" "${@/#/$separator}"
}

fail() {
  echo "package: $*" >&2
  exit 1
}

version="$(sed -n 's/^project(tolve VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")"
[[ -n "$version" ]] || fail "no project(tolve VERSION ...) in $root/CMakeLists.txt"
arch="$(dpkg --print-architecture)"

# Only what ships: the tests and benchmarks are built in build/ by setup.sh.
cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$release" -j"$jobs" --target tolve-helper tolve-audio tolve-eds >&2

work="$(mktemp -d "${TMPDIR:-/tmp}/tolve-package-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps reads debian/control and expects the files under debian/<package>/.
pkg="$work/debian/tolve"
lib="$pkg/usr/lib/tolve"
doc="$pkg/usr/share/doc/tolve"
umask 022
install -d "$pkg/DEBIAN" "$lib" "$pkg/usr/bin" "$doc/embedded"
install -m 0755 "$release/tolve-helper" "$lib/"
# dlopen needs no execute bit; Debian ships loadable modules without one.
install -m 0644 "$release/tolve-audio.so" "$release/tolve-eds.so" "$lib/"
strip --remove-section=.comment --remove-section=.note "$lib/tolve-helper"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$lib/tolve-audio.so" "$lib/tolve-eds.so"
ln -s ../lib/tolve/tolve-helper "$pkg/usr/bin/tolve-helper"

# The helper has libical, ICU and libuuid linked in: their notices travel with it,
# and Built-Using names the sources it was built from.
embedded=()
built_using=()
for variable in ICAL_ARCHIVE ICU_I18N_ARCHIVE ICU_UC_ARCHIVE ICU_DATA_ARCHIVE UUID_ARCHIVE; do
  archive="$(sed -n "s/^$variable:FILEPATH=//p" "$release/CMakeCache.txt")"
  [[ -f "$archive" ]] || fail "$variable is not in $release/CMakeCache.txt"
  owner="$(dpkg-query -S "$(readlink -f "$archive")" | head -n1 | cut -d: -f1)"
  [[ " ${embedded[*]} " == *" $owner "* ]] && continue
  embedded+=("$owner")
  notice="/usr/share/doc/$owner/copyright"
  [[ -f "$notice" ]] || fail "$notice is missing: $owner's notice must ship with the helper"
  install -m 0644 "$notice" "$doc/embedded/$owner.copyright"
  built_using+=("$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")")
done

cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tolve
Comment: tolve-helper has libical, ICU and libuuid linked in (see Built-Using);
 their copyright and licence notices, as Debian ships them, are in
 /usr/share/doc/tolve/embedded/.

Files: *
Copyright: 2026-2027 The tolve developers
License: Expat
 Permission is hereby granted, free of charge, to any person obtaining a copy
 of this software and associated documentation files (the "Software"), to deal
 in the Software without restriction, including without limitation the rights
 to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
 copies of the Software, and to permit persons to whom the Software is
 furnished to do so, subject to the following conditions:
 .
 The above copyright notice and this permission notice shall be included in
 all copies or substantial portions of the Software.
 .
 THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
 SOFTWARE.
EOF

printf 'Source: tolve\n\nPackage: tolve\nArchitecture: any\n' >"$work/debian/control"
# A library in both sets stays in Depends only.
substvars="$(cd "$work" && dpkg-shlibdeps -O \
  -e"$lib/tolve-helper" -e"$lib/tolve-audio.so" -dRecommends -e"$lib/tolve-eds.so")"
depends="$(sed -n 's/^shlibs:Depends=//p' <<<"$substvars")"
recommends="$(sed -n 's/^shlibs:Recommends=//p' <<<"$substvars")"
[[ -n "$depends" ]] || fail "dpkg-shlibdeps found no Depends"

installed_size="$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)"
{
  echo "Package: tolve"
  echo "Version: $version"
  echo "Architecture: $arch"
  echo "Maintainer: ${DEBFULLNAME:-The tolve developers} <${DEBEMAIL:-tolve@localhost}>"
  echo "Installed-Size: $installed_size"
  echo "Depends: $depends"
  [[ -z "$recommends" ]] || echo "Recommends: $recommends"
  echo "Built-Using: $(join ", " "${built_using[@]}")"
  echo "Section: utils"
  echo "Priority: optional"
  cat <<'EOF'
Description: calendar and meeting-audio helper process for desktop apps
 tolve-helper is a child process for a desktop host. It reads one JSON request
 per line on standard input and writes one JSON reply or event per line on
 standard output: a calendar bridge over the user's calendars (a vdir tree of
 .ics files as khal and vdirsyncer keep them, or Evolution Data Server) and
 recording of meeting audio (what the computer plays and the microphone)
 through PulseAudio or PipeWire into 16 kHz mono 16-bit PCM files.
EOF
} >"$pkg/DEBIAN/control"

mkdir -p "$out"
deb="$out/tolve_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$pkg" "$deb" >&2
echo "$deb"
