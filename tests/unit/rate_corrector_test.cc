// The drift stage's resampler: by the ratio it is given, keeping the sound, its
// timing and its continuity.

#include "audio/rate_corrector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tolve {
namespace {

constexpr double kPi = std::numbers::pi;

// `seconds` of a sine of `hz` at 16 kHz through `corrector`, in buffers of 0.1 s.
std::vector<float> throughCorrector(PolyphaseRateCorrector& corrector, double hz, double seconds) {
  std::vector<float> out;
  const auto total = static_cast<size_t>(seconds * 16000);
  std::vector<float> in(1600);
  for (size_t first = 0; first < total; first += in.size()) {
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(0.5 * std::sin(2 * kPi * hz * static_cast<double>(first + i) / 16000));
    }
    corrector.process(in.data(), in.size(), out);
  }
  return out;
}

// The amplitude of the sine of `hz` in `samples` from `skip` on, and the RMS of
// what is left once it is taken out.
std::pair<double, double> fit(const std::vector<float>& samples, double hz, size_t skip) {
  const size_t n = samples.size() - skip;
  double re = 0;
  double im = 0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * kPi * hz * static_cast<double>(i) / 16000;
    re += samples[skip + i] * std::cos(phase);
    im += samples[skip + i] * std::sin(phase);
  }
  double left = 0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * kPi * hz * static_cast<double>(i) / 16000;
    const double e = samples[skip + i] - (2 * re * std::cos(phase) + 2 * im * std::sin(phase)) / n;
    left += e * e;
  }
  return {2 * std::hypot(re, im) / n, std::sqrt(left / n)};
}

TEST(PolyphaseRateCorrector, ResamplesByItsRatioAndKeepsTheBandTo7kHz) {
  for (double hz : {1000.0, 6500.0, 7000.0}) {
    for (double ratio : {1.0, 1.0003, 1 / 1.004, 1.004}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz, ratio " << ratio);
      PolyphaseRateCorrector corrector(1.004);
      corrector.setRatio(ratio);
      const std::vector<float> out = throughCorrector(corrector, hz, 4);
      // What came out and what is still inside make the input's length over the ratio.
      EXPECT_NEAR(static_cast<double>(out.size()) + corrector.delay(), 64000 / ratio, 1e-6);
      EXPECT_LT(corrector.delay(), 32);  // 2 ms
      const auto [amplitude, left] = fit(out, hz * ratio, 1600);
      EXPECT_NEAR(amplitude, 0.5, 0.0005);
      EXPECT_LT(left, 0.5e-4);  // 80 dB below the sine
    }
  }
}

TEST(PolyphaseRateCorrector, OutputKeepsTheInputsTiming) {
  PolyphaseRateCorrector corrector(1.004);
  corrector.setRatio(1.002);
  std::vector<float> in(16000, 0.0f);
  in[8000] = 1;
  std::vector<float> out;
  corrector.process(in.data(), in.size(), out);
  const auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) {
    return std::abs(a) < std::abs(b);
  });
  EXPECT_NEAR(static_cast<double>(peak - out.begin()), 8000 / 1.002, 1);
}

TEST(PolyphaseRateCorrector, ANewRatioTakesEffectWithoutAClick) {
  PolyphaseRateCorrector corrector(1.004);
  std::vector<float> in(800);
  std::vector<float> out;
  for (size_t first = 0; first < 32000; first += in.size()) {
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 1000 * static_cast<double>(first + i) / 16000));
    }
    // Back and forth across the whole range, every 50 ms.
    corrector.setRatio((first / in.size()) % 2 == 0 ? 1.004 : 1 / 1.004);
    corrector.process(in.data(), in.size(), out);
  }
  // A sine of 1 kHz at half scale moves at most 2π·1000/16000·0.5 per sample,
  // whatever the ratio within 0.4 %; a jump in the read position would not.
  double steepest = 0;
  for (size_t i = 1; i < out.size(); ++i) steepest = std::max<double>(steepest, std::abs(out[i] - out[i - 1]));
  EXPECT_LT(steepest, 2 * kPi * 1000 / 16000 * 0.5 * 1.005);
  EXPECT_GT(steepest, 2 * kPi * 1000 / 16000 * 0.5 * 0.95);
}

TEST(PolyphaseRateCorrector, RefusesARatioOutsideItsBounds) {
  PolyphaseRateCorrector corrector(1.004);
  corrector.setRatio(1.01);
  corrector.setRatio(std::nan(""));
  const std::vector<float> out = throughCorrector(corrector, 1000, 1);
  EXPECT_NEAR(static_cast<double>(out.size()) + corrector.delay(), 16000, 1e-6);
}

}  // namespace
}  // namespace tolve
