#pragma once

#include <memory>

#include "audio/echo_canceller.h"

namespace tolve {

// WebRTC's audio processing (0.3): its echo canceller alone, delay-agnostic
// (it finds the echo path's delay itself) with the extended filter; noise
// suppression, gain control and the high-pass filter off.
struct WebrtcEchoSettings {
  int suppression = 1;  // 0 low, 1 moderate, 2 high
  bool delayAgnostic = true;
  bool extendedFilter = true;
  // Where the delay-agnostic search starts: the echo's delay after the
  // timeline has lined both sources up on their capture times (the speakers'
  // buffer and the room). From 0 it takes seconds to find a delay above about
  // 120 ms; from 100 it finds 70 to 250 ms within a second or two.
  int reportedDelayMs = 100;
  // Measure the echo's delay (EchoDelay) and start again from it when the
  // canceller cannot reach it.
  bool findDelay = true;
};

std::unique_ptr<EchoCanceller> makeWebrtcEchoCanceller(const WebrtcEchoSettings& settings = {});

// The recording's canceller. Chosen by measurement against speexdsp
// (bench/echo_canceller_bench.cc): it removes 35 dB of echo on the first pass
// where speexdsp removes 10, and keeps doing so at a 150 ms delay and on a
// drifting echo path, where speexdsp falls to a few dB; moderate suppression
// costs the local voice about 5 dB in double talk (low: 3 dB, with less echo
// removed). The short filter (extendedFilter false) costs half the CPU (2.2
// rather than 3.9 ms per second of audio) and converges as far on the synthetic
// echo, but removes only 9 to 16 dB in the live scene of the e2e tests, where
// the extended one removes 32 to 136.
class WebrtcEchoCancellerFactory : public EchoCancellerFactory {
 public:
  std::unique_ptr<EchoCanceller> make() override { return makeWebrtcEchoCanceller(); }
};

}  // namespace tolve
