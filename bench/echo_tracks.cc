#include "echo_tracks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tolve {
namespace {

namespace fs = std::filesystem;

// The scene's stretches and margins, in samples, as the e2e test has them.
constexpr size_t kRate = 16000;
constexpr size_t kRemoteAlone = 4 * kRate, kLocalAlone = 2 * kRate, kBoth = 2 * kRate;
constexpr size_t kScene = kRemoteAlone + kLocalAlone + kBoth;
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

struct Match {
  double correlation = -1;
  size_t lag = 0;
};

double correlationAt(const std::vector<float>& ref, const std::vector<float>& rec,
                     const std::vector<double>& prefix, double refEnergy, size_t lag) {
  double dot = 0;
  for (size_t i = 0; i < ref.size(); ++i) dot += double(ref[i]) * rec[lag + i];
  const double recEnergy = prefix[lag + ref.size()] - prefix[lag];
  return refEnergy > 0 && recEnergy > 0 ? dot / std::sqrt(refEnergy * recEnergy) : 0;
}

std::vector<double> squaresPrefix(const std::vector<float>& x) {
  std::vector<double> p(x.size() + 1, 0);
  for (size_t i = 0; i < x.size(); ++i) p[i + 1] = p[i] + double(x[i]) * x[i];
  return p;
}

std::vector<float> averagesOf(const std::vector<float>& x, size_t group) {
  std::vector<float> out(x.size() / group);
  for (size_t i = 0; i < out.size(); ++i) {
    float s = 0;
    for (size_t j = 0; j < group; ++j) s += x[i * group + j];
    out[i] = s / group;
  }
  return out;
}

// The test's search: coarse on averages of 4 samples, then full rate around it.
Match bestMatch(const std::vector<float>& reference, const std::vector<float>& recording) {
  const size_t n = reference.size();
  if (n == 0 || recording.size() < n) return {};
  constexpr size_t kGroup = 4;
  const std::vector<float> coarseRef = averagesOf(reference, kGroup);
  const std::vector<float> coarseRec = averagesOf(recording, kGroup);
  size_t best = 0;
  if (!coarseRef.empty() && coarseRec.size() >= coarseRef.size()) {
    const std::vector<double> prefix = squaresPrefix(coarseRec);
    double refEnergy = 0;
    for (float r : coarseRef) refEnergy += double(r) * r;
    double bestValue = -2;
    for (size_t lag = 0; lag + coarseRef.size() <= coarseRec.size(); ++lag) {
      const double v = correlationAt(coarseRef, coarseRec, prefix, refEnergy, lag);
      if (v > bestValue) bestValue = v, best = lag * kGroup;
    }
  }
  const std::vector<double> prefix = squaresPrefix(recording);
  double refEnergy = 0;
  for (float r : reference) refEnergy += double(r) * r;
  const size_t lags = recording.size() - n + 1;
  Match found;
  for (size_t lag = best >= 2 * kGroup ? best - 2 * kGroup : 0; lag < std::min(lags, best + 2 * kGroup + 1); ++lag) {
    const double v = correlationAt(reference, recording, prefix, refEnergy, lag);
    if (v > found.correlation) found = {v, lag};
  }
  return found;
}

double energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) e += double(x[i]) * x[i];
  return e;
}

std::vector<float> slice(const std::vector<float>& x, size_t from, size_t to) {
  from = std::min(from, x.size());
  return std::vector<float>(x.begin() + static_cast<ptrdiff_t>(from),
                            x.begin() + static_cast<ptrdiff_t>(std::min(to, x.size())));
}

double gainOf(const std::vector<float>& reference, const std::vector<float>& recording) {
  const Match match = bestMatch(reference, recording);
  double dot = 0, ref = 0;
  for (size_t i = 0; i < reference.size() && match.lag + i < recording.size(); ++i) {
    dot += double(reference[i]) * recording[match.lag + i];
    ref += double(reference[i]) * reference[i];
  }
  return ref > 0 ? dot / ref : 0;
}

}  // namespace

bool readEchoRun(const fs::path& dir, EchoRun& run, std::string& error) {
  for (const char* name : {"remote.wav.f32", "en+f3.raw", "plain-sys.pcm", "plain-mic.pcm",
                           "cancelled-sys.pcm", "cancelled-mic.pcm"}) {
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
  const double inDoubleTalk =
      gainOf(localBoth, around(cancelledMic, aloneCancelled.lag + (bothFrom - aloneFrom), localBoth.size()));
  f.lossDb = 20 * std::log10(asPlayed / std::max(inDoubleTalk, 1e-6));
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
  std::vector<float> out(near.size() + delay + frame, 0.0f);
  std::vector<float> f = far, m = near;
  f.resize(out.size(), 0.0f);
  m.resize(out.size(), 0.0f);
  for (size_t i = 0; i + frame <= out.size(); i += frame) canceller.process(f.data() + i, m.data() + i, out.data() + i);
  return std::vector<float>(out.begin() + static_cast<ptrdiff_t>(delay),
                            out.begin() + static_cast<ptrdiff_t>(delay + near.size()));
}

}  // namespace tolve
