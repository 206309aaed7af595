#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/platform_converter.h"

namespace tolve {

// A platform converter factory that records every build and every conversion, and
// refuses the formats listed in `refuse`. Each converter it builds writes
// `samplesPerCall` samples (at most the capacity) per call, every one holding the
// number of frames that converter has received so far, so state carried over from
// call to call is visible in the output. Not thread-safe.
class FakePlatformConverterFactory : public PlatformConverterFactory {
 public:
  struct Call {
    int converter;               // index into `builds` of the converter that ran
    size_t frames;
    size_t capacity;
    std::vector<uint8_t> input;  // the bytes handed over for `frames` frames
  };

  std::unique_ptr<PlatformConverter> make(const PcmFormat& from) override;

  std::vector<PcmFormat> refuse;
  size_t samplesPerCall = 4;

  std::vector<PcmFormat> builds;  // every make(), refused ones included
  std::vector<Call> calls;
};

}  // namespace tolve
