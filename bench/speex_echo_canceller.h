#pragma once

#include <memory>

#include "audio/echo_canceller.h"

namespace tolve {

// speexdsp's canceller (an adaptive filter in the frequency domain), the one
// the recording's was measured against (echo_canceller_bench), with its
// preprocessor as residual echo suppressor when `suppress` is set (noise
// suppression, gain control and dereverberation off).
struct SpeexEchoSettings {
  int frameSamples = 160;  // 10 ms
  int filterMs = 300;      // the longest echo path it models
  bool suppress = true;
};

std::unique_ptr<EchoCanceller> makeSpeexEchoCanceller(const SpeexEchoSettings& settings = {});

}  // namespace tolve
