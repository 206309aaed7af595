// Entry point of the audio module (see platform/audio/module.h).

#include <type_traits>

#include "platform/audio/module.h"
#include "platform/pulse/pulse_capture_service.h"
#include "platform/soxr/soxr_converter.h"

extern "C" __attribute__((visibility("default"))) void tolveAudioPlatform(
    tolve::CaptureService** service, tolve::PlatformConverterFactory** converters) {
  // Both objects are built on the first call and live in static storage, so the pointers stay
  // valid after the return and the caller must not delete them.
  static tolve::PulseCaptureService pulse;
  static tolve::SoxrConverterFactory soxr;
  *service = &pulse;
  *converters = &soxr;
}

static_assert(std::is_same_v<decltype(&tolveAudioPlatform), tolve::AudioModuleEntry>, "the loader calls it by this type");
