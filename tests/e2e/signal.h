#pragma once

// Comparing recordings with what was played: where a sound lies in a recording,
// how alike and how loud it is there. No test framework, so that the benchmarks
// that replay kept recordings measure them as the tests do.

#include <cstddef>
#include <vector>

namespace e2e {

// The largest normalised cross-correlation of `reference` against any stretch
// of `recording` (1: the same waveform up to scale).
double peakCorrelation(const std::vector<float>& reference, const std::vector<float>& recording);

// The same, with where in `recording` that stretch starts.
struct Match {
  double correlation = 0;
  size_t lag = 0;
};
Match bestMatch(const std::vector<float>& reference, const std::vector<float>& recording);

// The energy (sum of squares) of x[from, to), clipped to x.
double energy(const std::vector<float>& x, size_t from, size_t to);

// x[from, to), clipped to x.
std::vector<float> slice(const std::vector<float>& x, size_t from, size_t to);

// How much of `reference` `recording` holds where it matches best: the
// least-squares gain.
double gainOf(const std::vector<float>& reference, const std::vector<float>& recording);

}  // namespace e2e
