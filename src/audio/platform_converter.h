#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "audio/sample_buffer.h"

namespace tolve {

// A stateful resampler from one PCM input format to 16,000 Hz mono 32-bit float.
// It is never told the stream ended: filter history and held-back frames carry
// over from one call to the next. Used by one thread at a time.
class PlatformConverter {
 public:
  virtual ~PlatformConverter() = default;

  // Hands over `frames` frames laid out as the input format says (interleaved, or
  // one plane per channel back to back) and writes at most `capacity` output
  // samples to `out`. Returns how many were written. Frames that do not fit are
  // kept for the next call, not dropped.
  virtual size_t convert(const void* input, size_t frames, float* out, size_t capacity) = 0;

  // The input handed over that has not come out yet, in output samples: the
  // output keeps the input's timing, so this is how far the end of what came
  // out lags the end of what went in. The timeline places samples by it.
  virtual double delay() const { return 0; }
};

// A resampler of 16,000 Hz mono float whose ratio can change while it runs: it
// takes a source whose clock runs fast or slow back to the clock's rate. Never
// told the stream ended. Used by one thread at a time.
class RateCorrector {
 public:
  virtual ~RateCorrector() = default;

  // From now on `ratio` input samples make one output sample (1.0003 for a
  // source 300 ppm fast), reached smoothly over the next call's output.
  // REQUIRES: within the bounds the factory was asked for.
  virtual void setRatio(double ratio) = 0;
  // Takes all `count` samples at `input` and appends what comes out to `out`.
  virtual void process(const float* input, size_t count, std::vector<float>& out) = 0;
  // As PlatformConverter::delay.
  virtual double delay() const = 0;
};

// Builds platform converters. Thread-safe.
class PlatformConverterFactory {
 public:
  virtual ~PlatformConverterFactory() = default;

  // A converter from `from` to the target format, or null when that format cannot
  // be converted (rate zero or not finite, no channels, ...).
  virtual std::unique_ptr<PlatformConverter> make(const PcmFormat& from) = 0;

  // A rate corrector for ratios within [1 / maxRatio, maxRatio], or null when
  // the platform has none (the recording then follows the clock by filling and
  // cutting alone).
  virtual std::unique_ptr<RateCorrector> makeRateCorrector(double maxRatio) {
    (void)maxRatio;
    return nullptr;
  }
};

}  // namespace tolve
