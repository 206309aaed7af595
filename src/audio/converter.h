#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "audio/platform_converter.h"
#include "audio/sample_buffer.h"

namespace tolve {

// Turns captured buffers of any PCM format into 16,000 Hz mono float blocks,
// keeping one platform converter per input format so resampling runs on across
// buffers. Not thread-safe: each source's converter is used by one thread.
class Converter {
 public:
  // `factory` must outlive the converter.
  explicit Converter(PlatformConverterFactory& factory);

  // Never fails: every failure gives an empty block.
  std::vector<float> convert(const SampleBuffer& buffer);
  // ... the rest is the implementer's.
};

}  // namespace tolve
