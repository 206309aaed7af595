#include "audio/rate_corrector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolve {
namespace {

constexpr int kHalf = PolyphaseRateCorrector::kTaps / 2;
// Kaiser's window at this beta, over 48 taps, leaves the interpolation error 90 dB
// below the sound across the band the converter passes (32 taps: 38 dB at 7 kHz).
constexpr double kBeta = 9.0;

// The zeroth-order modified Bessel function of the first kind, for the window.
double besselI0(double x) {
  double sum = 1;
  double term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// The kernel at `x` input samples from the read position.
double kernel(double x) {
  if (std::abs(x) >= kHalf) return 0;
  const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  const double r = x / kHalf;
  return sinc * besselI0(kBeta * std::sqrt(1 - r * r)) / besselI0(kBeta);
}

// The output samples whose taps have all arrived, from `position` on; `held[0]`
// is input sample `first`, and `given` samples have arrived. Each is the taps of
// its phase row moved towards the next row (by the row's steps to it, stored
// beside it), over the input, as eight sums side by side that the compiler turns
// into vector lanes. Built twice where the processor may have AVX2 and FMA (there
// a second of audio takes 0.1 ms), and the loader picks.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void produce(const float* table, const float* held, int64_t first, int64_t given, double ratio,
             double& position, std::vector<float>& out) {
  constexpr int kTaps = PolyphaseRateCorrector::kTaps;
  constexpr int kPhases = PolyphaseRateCorrector::kPhases;
  // Room for all of them at once, and the position kept in a register: one
  // push_back per sample, with the stores it makes (the vector's end, the
  // position), took a third as long as the sums themselves.
  const size_t start = out.size();
  const double room = (static_cast<double>(given - kHalf) - position) / ratio + 2;
  out.resize(start + static_cast<size_t>(std::max(room, 2.0)));
  size_t made = start;
  double next = position;
  for (;;) {
    const double whole = std::floor(next);
    const auto at = static_cast<int64_t>(whole);
    if (at + kHalf >= given) break;  // its last tap has not arrived
    if (made == out.size()) out.resize(made + 8);  // rounding beyond the estimate
    const double phase = (next - whole) * kPhases;
    const double row = std::floor(phase);
    const auto w = static_cast<float>(phase - row);
    const float* a = table + static_cast<size_t>(row) * 2 * kTaps;
    const float* d = a + kTaps;
    const float* x = held + (at - (kHalf - 1) - first);
    float sums[8] = {};
    for (int k = 0; k < kTaps; k += 8) {
      for (int j = 0; j < 8; ++j) {
        sums[j] += (a[k + j] + w * d[k + j]) * x[k + j];
      }
    }
    float sum = 0;
    for (float s : sums) sum += s;
    out[made++] = sum;
    next += ratio;
  }
  out.resize(made);
  position = next;
}

}  // namespace

PolyphaseRateCorrector::PolyphaseRateCorrector(double maxRatio)
    : maxRatio_(maxRatio),
      table_(static_cast<size_t>(kPhases) * 2 * kTaps),
      held_(kHalf - 1, 0.0f),
      first_(-(kHalf - 1)) {
  std::vector<float> rows(static_cast<size_t>(kPhases + 1) * kTaps);
  for (int p = 0; p <= kPhases; ++p) {
    const double f = static_cast<double>(p) / kPhases;
    double coefficients[kTaps];
    double sum = 0;
    for (int k = 0; k < kTaps; ++k) {
      // Tap k reads input sample floor(position) - (kHalf - 1) + k.
      coefficients[k] = kernel(f + (kHalf - 1) - k);
      sum += coefficients[k];
    }
    // Every phase passes a constant unchanged, so the level does not waver with it.
    for (int k = 0; k < kTaps; ++k) {
      rows[static_cast<size_t>(p) * kTaps + k] = static_cast<float>(coefficients[k] / sum);
    }
  }
  // Each row, then its steps to the next one: the sums take them as they are
  // instead of working them out for every output sample (the same floats, so
  // the same output), which is a third of their arithmetic.
  for (size_t p = 0; p < kPhases; ++p) {
    for (size_t k = 0; k < kTaps; ++k) {
      const float here = rows[p * kTaps + k];
      table_[p * 2 * kTaps + k] = here;
      table_[p * 2 * kTaps + kTaps + k] = rows[(p + 1) * kTaps + k] - here;
    }
  }
}

void PolyphaseRateCorrector::setRatio(double ratio) {
  if (!(ratio >= 1 / maxRatio_ && ratio <= maxRatio_)) return;  // NaN too
  ratio_ = ratio;
}

void PolyphaseRateCorrector::process(const float* input, size_t count, std::vector<float>& out) {
  if (count == 0) return;
  held_.insert(held_.end(), input, input + count);
  given_ += static_cast<int64_t>(count);
  produce(table_.data(), held_.data(), first_, given_, ratio_, position_, out);
  // Keep what the next output's first tap reads, and on.
  const auto keep = static_cast<int64_t>(std::floor(position_)) - (kHalf - 1);
  if (keep > first_) {
    const auto drop = static_cast<size_t>(std::min<int64_t>(keep - first_, static_cast<int64_t>(held_.size())));
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(drop));
    first_ += static_cast<int64_t>(drop);
  }
}

double PolyphaseRateCorrector::delay() const {
  return (static_cast<double>(given_) - position_) / ratio_;
}

}  // namespace tolve
