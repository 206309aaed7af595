#pragma once

#include <memory>

#include "audio/echo_canceller.h"

namespace tolve {

// WebRTC's audio processing (0.3): its echo canceller alone, delay-agnostic
// (it finds the echo path's delay itself) with the extended filter; noise
// suppression, gain control and the high-pass filter off.
struct WebrtcEchoSettings {
  int suppression = 1;  // 0 low, 1 moderate, 2 high
};

std::unique_ptr<EchoCanceller> makeWebrtcEchoCanceller(const WebrtcEchoSettings& settings = {});

// The recording's canceller. Chosen by measurement against speexdsp
// (bench/echo_canceller_bench.cc): it removes 35 dB of echo on the first pass
// where speexdsp removes 10, and keeps doing so at a 150 ms delay and on a
// drifting echo path, where speexdsp falls to a few dB; moderate suppression
// costs the local voice about 5 dB in double talk (low: 3 dB, with less echo
// removed).
class WebrtcEchoCancellerFactory : public EchoCancellerFactory {
 public:
  std::unique_ptr<EchoCanceller> make() override { return makeWebrtcEchoCanceller(); }
};

}  // namespace tolve
