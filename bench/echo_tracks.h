#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "audio/echo_canceller.h"

namespace tolve {

// One run of the e2e echo scene (tests/e2e/audio_echo_test.cc), as kept by
// TOLVE_TEST_KEEP_ECHO_DIR: what was played and both helpers' tracks.
struct EchoRun {
  std::vector<float> remote, local;       // as played (local: the local voice alone)
  std::vector<float> plainSys, plainMic;  // the helper without canceller
  std::vector<float> sys, mic;            // the helper with it
};

// Reads a run's directory; false, with `error` set, when files are missing.
bool readEchoRun(const std::filesystem::path& dir, EchoRun& run, std::string& error);

// The e2e test's figures for `cancelledMic`, a track on the timeline of
// `cancelledSys`, against the plain helper's microphone.
struct EchoFigures {
  double removedDb = 0, lossDb = 0, kept = 0;
  std::string profile;  // dB removed per half second of the remote voice alone
};
EchoFigures echoFigures(const EchoRun& run, const std::vector<float>& cancelledSys,
                        const std::vector<float>& cancelledMic);

// Feeds `far`/`near` through `canceller` frame by frame as the mixer does, and
// returns the cleaned microphone on the input's timeline (its delay taken off).
std::vector<float> replay(EchoCanceller& canceller, const std::vector<float>& far,
                          const std::vector<float>& near);

}  // namespace tolve
