#pragma once

#include <cstddef>
#include <memory>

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
};

// Builds platform converters. Thread-safe.
class PlatformConverterFactory {
 public:
  virtual ~PlatformConverterFactory() = default;

  // A converter from `from` to the target format, or null when that format cannot
  // be converted (rate zero or not finite, no channels, ...).
  virtual std::unique_ptr<PlatformConverter> make(const PcmFormat& from) = 0;
};

}  // namespace tolve
