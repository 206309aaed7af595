/*
 * Loads the tracks of one kept echo run and scores how well a canceller did on them. readEchoRun
 * fills an EchoRun, which echoFigures then compares with a pair of system and microphone tracks,
 * either the run's own cancelled ones or the output of replay. Every score is relative to the
 * run's plain microphone or to the known voices. Each recording has its own timeline, so stretches
 * are located by matching a known voice before anything is measured.
 */
#include "echo_tracks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "e2e/signal.h"

namespace tolve {
namespace {

namespace fs = std::filesystem;

// The scene's stretches and margins, in samples, as the e2e test has them.
constexpr size_t kRate = 16000;
constexpr size_t kRemoteAlone = 4 * kRate, kLocalAlone = 2 * kRate, kBoth = 2 * kRate;
constexpr size_t kScene = kRemoteAlone + kLocalAlone + kBoth;
// Left out of the removed-echo figure so that it shows the canceller once settled: with the margin
// off the end, 2.5 s to 3.8 s of the remote voice counts.
constexpr size_t kConvergence = 5 * kRate / 2;
constexpr size_t kMargin = kRate / 5;

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<float> pcm16(const fs::path& path) {
  const std::string bytes = bytesOf(path);
  std::vector<float> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    out[i] = v / 32767.0f;
  }
  return out;
}

std::vector<float> f32(const fs::path& path) {
  const std::string bytes = bytesOf(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

using e2e::bestMatch;
using e2e::energy;
using e2e::gainOf;
using e2e::Match;
using e2e::slice;

}  // namespace

bool readEchoRun(const fs::path& dir, EchoRun& run, std::string& error) {
  for (const char* name : {"remote.wav.f32", "en+f3.raw", "plain-sys.pcm", "plain-mic.pcm",
                           "cancelled-sys.pcm", "cancelled-mic.pcm"}) {
    // Checked before any reading, because bytesOf turns a file it cannot open into an empty
    // string, which would pass for an empty track.
    if (!fs::exists(dir / name)) {
      error = (dir / name).string() + " is missing";
      return false;
    }
  }
  run.remote = f32(dir / "remote.wav.f32");
  // The local voice as the test makes it: the phrase repeated, silent while
  // the remote voice speaks alone.
  const std::vector<float> once = pcm16(dir / "en+f3.raw");
  run.local.assign(kScene, 0.0f);
  // The phrase's phase counts from the start of the scene, not from where the local voice enters:
  // a phrase of 48000 samples enters at its sample 16000. An empty phrase leaves the track silent
  // and avoids a modulo by zero.
  for (size_t i = kRemoteAlone; i < kScene && !once.empty(); ++i) run.local[i] = once[i % once.size()];
  run.plainSys = pcm16(dir / "plain-sys.pcm");
  run.plainMic = pcm16(dir / "plain-mic.pcm");
  run.sys = pcm16(dir / "cancelled-sys.pcm");
  run.mic = pcm16(dir / "cancelled-mic.pcm");
  return true;
}

EchoFigures echoFigures(const EchoRun& run, const std::vector<float>& cancelledSys,
                        const std::vector<float>& cancelledMic) {
  EchoFigures f;
  const size_t remoteTo = kRemoteAlone - kMargin;
  const std::vector<float> remoteAlone = slice(run.remote, 0, remoteTo);
  // The lag found in a system track also indexes the microphone track beside it, so the two must
  // share a timeline.
  const size_t atPlain = bestMatch(remoteAlone, run.plainSys).lag;
  const size_t atCancelled = bestMatch(remoteAlone, cancelledSys).lag;
  const double echoPlain = energy(run.plainMic, atPlain + kConvergence, atPlain + remoteTo);
  const double echoLeft = energy(cancelledMic, atCancelled + kConvergence, atCancelled + remoteTo);
  f.removedDb = 10 * std::log10(echoPlain / std::max(echoLeft, 1e-12));
  const size_t aloneFrom = kRemoteAlone + kMargin, aloneTo = kRemoteAlone + kLocalAlone - kMargin;
  const size_t bothFrom = kRemoteAlone + kLocalAlone + kMargin, bothTo = kScene - kMargin;
  const std::vector<float> localAlone = slice(run.local, aloneFrom, aloneTo);
  const std::vector<float> localBoth = slice(run.local, bothFrom, bothTo);
  const Match alonePlain = bestMatch(localAlone, run.plainMic);
  const Match aloneCancelled = bestMatch(localAlone, cancelledMic);
  f.kept = aloneCancelled.correlation;
  auto around = [](const std::vector<float>& track, size_t at, size_t length) {
    return slice(track, at > kMargin ? at - kMargin : 0, at + length + kMargin);
  };
  const double asPlayed = gainOf(localAlone, around(run.plainMic, alonePlain.lag, localAlone.size()));
  // The double-talk stretch is not searched for in the mix; it lies 32000 samples after the
  // local-alone match. Gains are amplitudes, hence the factor 20: 0.8 as played against 0.4 here
  // is a loss of 6 dB.
  const double inDoubleTalk =
      gainOf(localBoth, around(cancelledMic, aloneCancelled.lag + (bothFrom - aloneFrom), localBoth.size()));
  f.lossDb = 20 * std::log10(asPlayed / std::max(inDoubleTalk, 1e-6));
  // Starts at 0, convergence included, to show how the removal builds up: seven half-second steps
  // fit into 3.8 s.
  for (size_t at = 0; at + kRate / 2 <= remoteTo; at += kRate / 2) {
    const double before = energy(run.plainMic, atPlain + at, atPlain + at + kRate / 2);
    const double after = energy(cancelledMic, atCancelled + at, atCancelled + at + kRate / 2);
    char step[16];
    std::snprintf(step, sizeof step, " %.0f", 10 * std::log10(std::max(before, 1e-12) / std::max(after, 1e-12)));
    f.profile += step;
  }
  return f;
}

std::vector<float> replay(EchoCanceller& canceller, const std::vector<float>& far,
                          const std::vector<float>& near) {
  const size_t frame = canceller.frameSize();
  const size_t delay = canceller.delay();
  // The padding lets the last input sample emerge despite the delay and whole-frame steps: 1000
  // samples, delay 100 and frame 160 give 1260, of which 1120 are processed and 1100 needed.
  std::vector<float> out(near.size() + delay + frame, 0.0f);
  std::vector<float> f = far, m = near;
  f.resize(out.size(), 0.0f);
  m.resize(out.size(), 0.0f);
  for (size_t i = 0; i + frame <= out.size(); i += frame) canceller.process(f.data() + i, m.data() + i, out.data() + i);
  return std::vector<float>(out.begin() + static_cast<ptrdiff_t>(delay),
                            out.begin() + static_cast<ptrdiff_t>(delay + near.size()));
}

}  // namespace tolve
