// The echo cancellers side by side on a synthetic speaker echo: a remote voice
// (espeak-ng) through a small room (a decaying noise tail), delayed and
// attenuated, added to a local voice of another speaker; first the remote voice
// alone, then the local voice alone, then both. The scene runs twice through the
// same canceller: the first pass shows how it starts, the second how it does
// once converged. Then the echo path changes (as when the user switches devices:
// another room, 40 ms more delay, a louder echo) and the bench tells how long
// the canceller takes to remove 20 dB again, going on ("reconv") and made afresh
// ("reset"); -1: not within the run.
//
//   build/echo_canceller_bench [--seconds N]
//   build/echo_canceller_bench --tracks DIR... [--with NAME...]
//
// The second form replays runs of the e2e echo scene kept by
// TOLVE_TEST_KEEP_ECHO_DIR (see replayTracks).
//
// Figures: echo removed (dB of the remote voice's energy in the microphone,
// remote-alone stretch), local voice kept (correlation with the local voice,
// local-alone stretch), double-talk loss (dB by which the local voice's own
// component shrinks while both talk), CPU (ms per second of audio).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/echo_canceller.h"
#include "platform/echo/webrtc_echo_canceller.h"
#include "echo_tracks.h"
#include "speex_echo_canceller.h"

namespace {

namespace fs = std::filesystem;
using tolve::EchoCanceller;

constexpr int kRate = 16000;

// A voice saying `text`, 16 kHz float, looped or cut to `seconds`.
std::vector<float> voice(const std::string& name, const std::string& text, double seconds,
                         const fs::path& dir) {
  const fs::path wav = dir / (name + ".wav");
  const fs::path raw = dir / (name + ".f32");
  const std::string cmd = "espeak-ng -v " + name + " -w '" + wav.string() + "' '" + text +
                          "' && sox '" + wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 '" +
                          raw.string() + "' norm -3";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "could not make the voice %s\n", name.c_str());
    std::exit(1);
  }
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> once(bytes.size() / 4);
  std::memcpy(once.data(), bytes.data(), once.size() * 4);
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) out[i] = once[i % once.size()];
  return out;
}

// A room: the direct sound, then 100 ms of decaying noise (RT60 about 0.3 s).
std::vector<float> room(unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0, 1);
  std::vector<float> h(kRate / 10);
  h[0] = 1;
  for (size_t i = 1; i < h.size(); ++i) {
    h[i] = 0.03f * noise(random) * std::exp(-6.9f * static_cast<float>(i) / (0.3f * kRate));
  }
  return h;
}

// The echo of `far` through `h`, `delayMs` later, times `gain`, with the
// speakers' clock `drift` fast (1e-4: 100 ppm).
std::vector<float> echoOf(const std::vector<float>& far, const std::vector<float>& h, double delayMs,
                          float gain, double drift) {
  std::vector<float> played(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    const double at = static_cast<double>(i) * (1 + drift);
    const auto k = static_cast<size_t>(at);
    const double f = at - static_cast<double>(k);
    played[i] = k + 1 < far.size() ? static_cast<float>((1 - f) * far[k] + f * far[k + 1]) : 0.0f;
  }
  std::vector<float> out(far.size(), 0);
  const auto delay = static_cast<size_t>(delayMs * kRate / 1000);
  for (size_t i = 0; i < far.size(); ++i) {
    if (played[i] == 0) continue;
    for (size_t j = 0; j < h.size() && i + delay + j < out.size(); ++j) {
      out[i + delay + j] += gain * played[i] * h[j];
    }
  }
  return out;
}

double energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
  return e;
}

struct Stretches {
  size_t remoteEnd, localEnd, end;  // remote alone [0, remoteEnd), local alone, both
};

// `passes` runs of the scene back to back (the echo path's drift runs on); each
// of `seconds`, with `parts` the stretches of one run.
struct Scene {
  std::vector<float> far, mic, echo, local;
  Stretches parts;
  size_t length;  // of one run
};

Scene scene(const std::vector<float>& remote, const std::vector<float>& localVoice, double seconds,
            double delayMs, float gain, double drift, unsigned roomSeed, int passes) {
  const auto n = static_cast<size_t>(seconds * kRate);
  Scene s;
  s.parts = {n / 2, 3 * n / 4, n};
  s.length = n;
  const size_t total = n * static_cast<size_t>(passes);
  s.far.assign(total, 0);
  s.local.assign(total, 0);
  for (size_t i = 0; i < total; ++i) {
    const size_t at = i % n;
    if (at < s.parts.remoteEnd || at >= s.parts.localEnd) s.far[i] = remote[at % remote.size()];
    if (at >= s.parts.remoteEnd) s.local[i] = localVoice[at % localVoice.size()];
  }
  s.echo = echoOf(s.far, room(roomSeed), delayMs, gain, drift);
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 1e-4f);  // the microphone's own noise floor
  s.mic.resize(total);
  for (size_t i = 0; i < total; ++i) s.mic[i] = s.echo[i] + s.local[i] + noise(random);
  return s;
}

// Runs the canceller over the scene, output aligned with the input (its delay
// taken off); adds the CPU time spent to `cpu`.
std::vector<float> cancel(EchoCanceller& canceller, const Scene& s, double& cpu) {
  const size_t frame = canceller.frameSize();
  const size_t delay = canceller.delay();
  std::vector<float> far = s.far, mic = s.mic;
  far.resize(far.size() + delay + frame, 0);
  mic.resize(far.size(), 0);
  std::vector<float> out(far.size(), 0);
  const auto begin = std::chrono::steady_clock::now();
  for (size_t i = 0; i + frame <= far.size(); i += frame) {
    canceller.process(far.data() + i, mic.data() + i, out.data() + i);
  }
  cpu += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return std::vector<float>(out.begin() + static_cast<ptrdiff_t>(delay),
                            out.begin() + static_cast<ptrdiff_t>(delay + s.mic.size()));
}

double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = from; i < to; ++i) ab += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// dB by which the local voice's own component in `out` is below the local voice.
double lossDb(const std::vector<float>& out, const std::vector<float>& local, size_t from, size_t to) {
  double ol = 0, ll = 0;
  for (size_t i = from; i < to; ++i) ol += double(out[i]) * local[i], ll += double(local[i]) * local[i];
  return -20 * std::log10(std::max(ol / ll, 1e-6));
}

struct Figures {
  double firstPass, converged, kept, loss, cpuMs, reconverge;
};

double removedDb(const Scene& s, const std::vector<float>& out, size_t from, size_t to) {
  return 10 * std::log10(energy(s.mic, from, to) / std::max(energy(out, from, to), 1e-12));
}

// Seconds after a change of echo path until a 0.5 s window has 20 dB removed.
double reconvergence(const Scene& changed, const std::vector<float>& out) {
  constexpr size_t kWindow = kRate / 2;
  for (size_t at = 0; at + kWindow <= changed.parts.remoteEnd; at += kRate / 10) {
    if (removedDb(changed, out, at, at + kWindow) >= 20) return double(at + kWindow) / kRate;
  }
  return -1;
}

Figures measure(const std::function<std::unique_ptr<EchoCanceller>()>& make, const Scene& s,
                const Scene& changed, bool resetOnChange) {
  std::unique_ptr<EchoCanceller> canceller = make();
  double cpu = 0;
  const std::vector<float> out = cancel(*canceller, s, cpu);
  Figures f{};
  const Stretches& p = s.parts;
  const size_t second = s.length;
  f.firstPass = removedDb(s, out, 0, p.remoteEnd);
  f.converged = removedDb(s, out, second, second + p.remoteEnd);
  f.kept = correlation(out, s.local, second + p.remoteEnd, second + p.localEnd);
  f.loss = lossDb(out, s.local, second + p.localEnd, second + p.end);
  f.cpuMs = 1000 * cpu / (double(s.mic.size()) / kRate);
  if (resetOnChange) canceller = make();
  const std::vector<float> after = cancel(*canceller, changed, cpu);
  f.reconverge = reconvergence(changed, after);
  return f;
}

}  // namespace

// The microphone as it is: what a run's input alone scores.
class NoCanceller : public EchoCanceller {
 public:
  size_t frameSize() const override { return 160; }
  size_t delay() const override { return 0; }
  void process(const float*, const float* mic, float* out) override { std::copy_n(mic, 160, out); }
};

// Replays kept runs of the e2e echo scene: the figures the test measured, then
// each candidate's on the plain helper's tracks (the canceller's input as a
// helper without it recorded it: the same sound, on that helper's timeline).
int replayTracks(const std::vector<std::string>& dirs, const std::vector<std::string>& wanted) {
  struct Candidate {
    const char* name;
    std::function<std::unique_ptr<EchoCanceller>()> make;
  };
  const Candidate candidates[] = {
      {"recording", [] { return tolve::makeWebrtcEchoCanceller(); }},
      {"low", [] { return tolve::makeWebrtcEchoCanceller({0, true, true, 100, true}); }},
      {"high", [] { return tolve::makeWebrtcEchoCanceller({2, true, true, 100, true}); }},
      {"short", [] { return tolve::makeWebrtcEchoCanceller({1, true, false, 100, true}); }},
      {"speex", [] { return tolve::makeSpeexEchoCanceller({160, 300, true}); }},
      {"none", [] { return std::make_unique<NoCanceller>(); }},
  };
  for (const std::string& dir : dirs) {
    tolve::EchoRun run;
    std::string error;
    if (!tolve::readEchoRun(dir, run, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const tolve::EchoFigures live = tolve::echoFigures(run, run.sys, run.mic);
    std::printf("%s\n  %-10s removed %6.1f loss %5.1f kept %.3f |%s\n", dir.c_str(), "live", live.removedDb,
                live.lossDb, live.kept, live.profile.c_str());
    for (const Candidate& k : candidates) {
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), k.name) == wanted.end()) continue;
      std::unique_ptr<EchoCanceller> canceller = k.make();
      const auto begin = std::chrono::steady_clock::now();
      std::vector<float> out = tolve::replay(*canceller, run.plainSys, run.plainMic);
      const double cpu = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // As a track holds it: clipped, 16 bits, truncated.
      for (float& v : out) v = static_cast<float>(static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767)) / 32767;
      const tolve::EchoFigures f = tolve::echoFigures(run, run.plainSys, out);
      std::printf("  %-10s removed %6.1f loss %5.1f kept %.3f |%s  %.2f ms/s\n", k.name, f.removedDb, f.lossDb,
                  f.kept, f.profile.c_str(), 1000 * cpu / (double(out.size()) / kRate));
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  double seconds = 16;
  std::vector<std::string> dirs, wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tracks") {
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) dirs.push_back(argv[++i]);
    } else if (std::string(argv[i]) == "--with") {
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) wanted.push_back(argv[++i]);
    }
  }
  if (!dirs.empty()) return replayTracks(dirs, wanted);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  char tmpl[] = "/tmp/echo-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::vector<float> remote =
      voice("en-us", "Thanks everyone for joining. Let us look at the numbers for the third quarter, "
                     "then decide who takes the next steps on the launch.", seconds, dir);
  const std::vector<float> local =
      voice("en+f3", "I have a question about the budget. Could we move the review to Thursday "
                     "afternoon, after the design meeting?", seconds, dir);
  fs::remove_all(dir);

  struct Case {
    const char* name;
    double delayMs;
    float gain;
    double drift;
  };
  const Case cases[] = {
      {"10 ms, x0.5", 10, 0.5f, 0},
      {"60 ms, x0.5", 60, 0.5f, 0},
      {"150 ms, x0.5", 150, 0.5f, 0},
      {"250 ms, x0.5", 250, 0.5f, 0},
      {"60 ms, x0.5, 100 ppm drift", 60, 0.5f, 1e-4},
      {"60 ms, x0.5, 1000 ppm drift", 60, 0.5f, 1e-3},
  };
  struct Candidate {
    const char* name;
    std::function<std::unique_ptr<EchoCanceller>()> make;
  };
  const Candidate candidates[] = {
      {"speexdsp 200 ms filter", [] { return tolve::makeSpeexEchoCanceller({160, 200, false}); }},
      {"speexdsp 300 ms + preprocessor", [] { return tolve::makeSpeexEchoCanceller({160, 300, true}); }},
      // The library as it comes: told no delay, nothing measured.
      {"webrtc 0.3 low, bare", [] { return tolve::makeWebrtcEchoCanceller({0, true, true, 0, false}); }},
      {"webrtc 0.3 moderate, bare", [] { return tolve::makeWebrtcEchoCanceller({1, true, true, 0, false}); }},
      {"the recording's (webrtc)", [] { return tolve::makeWebrtcEchoCanceller(); }},
      // Half the CPU: the short filter (12 blocks of 4 ms rather than 32).
      {"the recording's, short filter", [] { return tolve::makeWebrtcEchoCanceller({1, true, false, 100, true}); }},
      {"the recording's, low, short", [] { return tolve::makeWebrtcEchoCanceller({0, true, false, 100, true}); }},
  };
  std::printf("%-32s %-28s %8s %8s %6s %8s %8s %10s %10s\n", "canceller", "case", "first dB",
              "conv dB", "kept", "DT loss", "ms/s", "reconv s", "reset s");
  for (const Case& c : cases) {
    const Scene s = scene(remote, local, seconds, c.delayMs, c.gain, c.drift, 1, 2);
    // The new device: another room, a longer path, a louder echo.
    const Scene changed = scene(remote, local, seconds, c.delayMs + 40, c.gain * 1.3f, c.drift, 2, 1);
    for (const Candidate& k : candidates) {
      const Figures f = measure(k.make, s, changed, false);
      const Figures r = measure(k.make, s, changed, true);
      std::printf("%-32s %-28s %8.1f %8.1f %6.3f %8.1f %8.2f %10.1f %10.1f\n", k.name, c.name,
                  f.firstPass, f.converged, f.kept, f.loss, f.cpuMs, f.reconverge, r.reconverge);
    }
  }
  return 0;
}
