#pragma once

#include <memory>

#include "audio/platform_converter.h"

namespace tolve {

// Platform converters on libsoxr: the channels of any s16, s32, f32 or f64
// input, interleaved or planar, are averaged to one, then resampled to 16,000 Hz
// float, flat to 7 kHz with 16-bit rejection (see make()). Refuses a rate that
// is not positive, a rate above 1 GHz (soxr would not return), zero channels, or
// an unknown sample type. Thread-safe.
class SoxrConverterFactory : public PlatformConverterFactory {
 public:
  std::unique_ptr<PlatformConverter> make(const PcmFormat& from) override;
  // soxr's variable-rate mode (HQ); null for a bound outside [1, 2].
  std::unique_ptr<RateCorrector> makeRateCorrector(double maxRatio) override;
};

}  // namespace tolve
