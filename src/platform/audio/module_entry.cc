// Entry point of the audio module (see platform/audio/module.h).

#include <type_traits>

#include "platform/audio/module.h"
#include "platform/pulse/pulse_capture_service.h"
#include "platform/echo/webrtc_echo_canceller.h"
#include "platform/soxr/soxr_converter.h"

extern "C" __attribute__((visibility("default"))) void tolveAudioPlatform(
    tolve::CaptureService** service, tolve::PlatformConverterFactory** converters,
    tolve::EchoCancellerFactory** cancellers) {
  // Built on the first call; later calls hand out the same three objects. The caller gets borrowed
  // pointers, which it must not delete.
  static tolve::PulseCaptureService pulse;
  static tolve::SoxrConverterFactory soxr;
  static tolve::WebrtcEchoCancellerFactory webrtc;
  *service = &pulse;
  *converters = &soxr;
  *cancellers = &webrtc;
}

// The loader casts a looked-up address, which checks nothing: a changed signature stops the build
// here.
static_assert(std::is_same_v<decltype(&tolveAudioPlatform), tolve::AudioModuleEntry>, "the loader calls it by this type");
