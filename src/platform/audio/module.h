#pragma once

#include "audio/capture_service.h"
#include "audio/echo_canceller.h"
#include "audio/platform_converter.h"

namespace tolve {

// The audio platform (libpulse, libsoxr and the two dozen libraries behind them)
// lives in a module beside the executable, so that start-up does not pay for
// loading it; a helper that never records never loads it.
inline constexpr const char* kAudioModuleName = "tolve-audio.so";

// The module's entry point, looked up by this name.
inline constexpr const char* kAudioModuleEntry = "tolveAudioPlatform";
using AudioModuleEntry = void (*)(CaptureService** service, PlatformConverterFactory** converters,
                                  EchoCancellerFactory** cancellers);

}  // namespace tolve
