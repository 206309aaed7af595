#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/platform_converter.h"

namespace tolve {

// Takes a 16 kHz source whose clock runs fast or slow back to the clock's rate:
// each output sample is the input read between its samples, through a windowed
// sinc of 48 taps whose 256 phases are interpolated. The ratios it serves (a few
// thousandths from 1) move nothing across the band, so the filter only has to
// interpolate, not to band-limit: to 7 kHz, where the converter before it ends,
// what it adds is 90 dB below the sound. A new ratio applies from the next output
// sample on; the read position moves on continuously, so a change cannot click.
// (libsoxr's variable-rate mode does the same at three to five times the cost:
// it was half of all the recorder's work.)
class PolyphaseRateCorrector : public RateCorrector {
 public:
  // For ratios within [1 / maxRatio, maxRatio].
  explicit PolyphaseRateCorrector(double maxRatio);

  void setRatio(double ratio) override;
  void process(const float* input, size_t count, std::vector<float>& out) override;
  // How far the next output's read position lies behind the end of the input,
  // in output samples: the output keeps the input's timing.
  double delay() const override;

  static constexpr int kTaps = 48;  // a multiple of 8
  static constexpr int kPhases = 256;

 private:
  const double maxRatio_;
  double ratio_ = 1;
  // For each phase, its row of kTaps coefficients, then the row's steps to the
  // next phase's (phase kPhases being phase 0 moved by a whole sample).
  std::vector<float> table_;
  // Input not yet wholly used: `held_[0]` is input sample `first_` (negative
  // for the zeros before the first one).
  std::vector<float> held_;
  int64_t first_ = 0;
  int64_t given_ = 0;  // input samples so far
  double position_ = 0;  // of the next output sample, in input samples from the start
};

}  // namespace tolve
