#include "e2e/signal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace e2e {

namespace {

// Normalised correlation of `reference` against `recording` starting at `lag`;
// `prefix` holds the running sum of the recording's squares.
double correlationAt(const std::vector<float>& reference, const std::vector<float>& recording,
                     const std::vector<double>& prefix, double refEnergy, size_t lag) {
  const size_t n = reference.size();
  double dot = 0;
  for (size_t i = 0; i < n; ++i) dot += double(reference[i]) * recording[lag + i];
  const double energy = prefix[lag + n] - prefix[lag];
  return energy > 0 && refEnergy > 0 ? dot / std::sqrt(refEnergy * energy) : 0.0;
}

std::vector<double> squaresPrefix(const std::vector<float>& samples) {
  std::vector<double> prefix(samples.size() + 1, 0);
  for (size_t i = 0; i < samples.size(); ++i) prefix[i + 1] = prefix[i] + double(samples[i]) * samples[i];
  return prefix;
}

std::vector<float> averagesOf(const std::vector<float>& samples, size_t group) {
  std::vector<float> out(samples.size() / group);
  for (size_t i = 0; i < out.size(); ++i) {
    float sum = 0;
    for (size_t k = 0; k < group; ++k) sum += samples[i * group + k];
    out[i] = sum / float(group);
  }
  return out;
}

}  // namespace

double peakCorrelation(const std::vector<float>& reference, const std::vector<float>& recording) {
  return bestMatch(reference, recording).correlation;
}

Match bestMatch(const std::vector<float>& reference, const std::vector<float>& recording) {
  const size_t n = reference.size();
  if (n == 0 || recording.size() < n) return {};
  // Speech keeps much of its energy at a few kHz, so its correlation peak is only
  // a few samples wide and a search that steps over lags misses it. The coarse
  // search therefore runs on averages of 4 samples, which widen the peak, and
  // the full-rate search then looks around the best coarse lag.
  constexpr size_t kGroup = 4;
  const std::vector<float> coarseRef = averagesOf(reference, kGroup);
  const std::vector<float> coarseRec = averagesOf(recording, kGroup);
  size_t best = 0;
  if (!coarseRef.empty() && coarseRec.size() >= coarseRef.size()) {
    const std::vector<double> prefix = squaresPrefix(coarseRec);
    double refEnergy = 0;
    for (float r : coarseRef) refEnergy += double(r) * r;
    double bestValue = -2;
    for (size_t lag = 0; lag + coarseRef.size() <= coarseRec.size(); ++lag) {
      const double v = correlationAt(coarseRef, coarseRec, prefix, refEnergy, lag);
      if (v > bestValue) bestValue = v, best = lag * kGroup;
    }
  }
  const std::vector<double> prefix = squaresPrefix(recording);
  double refEnergy = 0;
  for (float r : reference) refEnergy += double(r) * r;
  const size_t lags = recording.size() - n + 1;
  Match found{-1, 0};
  for (size_t lag = best >= 2 * kGroup ? best - 2 * kGroup : 0; lag < std::min(lags, best + 2 * kGroup + 1); ++lag) {
    const double v = correlationAt(reference, recording, prefix, refEnergy, lag);
    if (v > found.correlation) found = {v, lag};
  }
  return found;
}

double energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) e += double(x[i]) * x[i];
  return e;
}

std::vector<float> slice(const std::vector<float>& x, size_t from, size_t to) {
  from = std::min(from, x.size());
  return std::vector<float>(x.begin() + static_cast<ptrdiff_t>(from),
                            x.begin() + static_cast<ptrdiff_t>(std::min(to, x.size())));
}

double gainOf(const std::vector<float>& reference, const std::vector<float>& recording) {
  const Match match = bestMatch(reference, recording);
  double dot = 0, ref = 0;
  for (size_t i = 0; i < reference.size() && match.lag + i < recording.size(); ++i) {
    dot += double(reference[i]) * recording[match.lag + i];
    ref += double(reference[i]) * reference[i];
  }
  return ref > 0 ? dot / ref : 0;
}

}  // namespace e2e
