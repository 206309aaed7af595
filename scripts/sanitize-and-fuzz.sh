#!/usr/bin/env bash
# Builds the unit tests and the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (in <build>-sanitize), runs the unit tests, then runs
# each fuzz target for a fixed time from the seed corpora in fuzz/corpus/.
#   scripts/sanitize-and-fuzz.sh             unit tests, then 60 s per fuzz target
#   scripts/sanitize-and-fuzz.sh --fuzz 600  fuzz targets only, 600 s each (a long run)
# New inputs that a run finds go to <build>-sanitize/corpus/, never into the seeds; an
# input that fails is saved in <build>-sanitize/findings/ and the script fails.
# Expects the packages of scripts/setup.sh (scripts/test.sh runs that first).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVE_BUILD_DIR:-$root/build}"
dir="${TOLVE_SANITIZE_BUILD_DIR:-$build-sanitize}"
seconds=60
unit=1
if [[ "${1:-}" == "--fuzz" ]]; then
  unit=0
  seconds="${2:-600}"
fi
targets=(request_line rule_text ics_file)

CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVE_SANITIZE=ON -DTOLVE_FUZZ=ON >&2
cmake --build "$dir" -j"$(nproc)" --target unit_tests "${targets[@]/#/fuzz_}" >&2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1"
if ((unit)); then
  echo "sanitize: unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
  (cd "$dir" && ./unit_tests --gtest_brief=1)
fi

mkdir -p "$dir/findings"
for target in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$target"
  echo "fuzz: $target for $seconds s" >&2
  # A hang shows as a timeout of one input rather than a stalled run (the slowest
  # inputs seen, events lasting centuries that meet the query bounds, take some 5 s
  # here, 15 s on a busy machine). The store keeps what it read (its index, its
  # zones), so a leak check after every input of the .ics target would find only
  # that, at a sixth of the speed; it runs at exit.
  leaks=1
  [[ "$target" == ics_file ]] && leaks=0
  "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -detect_leaks="$leaks" \
    -artifact_prefix="$dir/findings/$target-" "$dir/corpus/$target" "$root/fuzz/corpus/$target" 2>"$dir/fuzz-$target.log" ||
    { tail -n 60 "$dir/fuzz-$target.log" >&2; echo "fuzz: $target found a failing input (see $dir/findings)" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$dir/fuzz-$target.log" >&2 || true
done
