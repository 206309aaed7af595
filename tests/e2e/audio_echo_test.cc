// Clean speech for transcripts against real sound servers: a speaker-echo scene
// on a private server of its own (PulseAudio, PipeWire's pulse server), one
// helper recording it as it is and one with "echoCancel", both with tracks.
//
// The echo path: module-loopback from the default sink's monitor into the
// microphone's sink at 80 % volume, as laptop speakers feed the microphone.
// The remote voice plays into the default sink, the local voice into the
// microphone's sink: first the remote voice alone, then the local voice alone,
// then both.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "e2e/harness.h"
#include "e2e/sound.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRate = 16000;
// The scene, in samples of the played files: remote alone, local alone, both.
constexpr size_t kRemoteAlone = 4 * kRate;
constexpr size_t kLocalAlone = 2 * kRate;
constexpr size_t kBoth = 2 * kRate;
constexpr size_t kScene = kRemoteAlone + kLocalAlone + kBoth;
// Time given to the canceller before the echo is measured: its own search
// finds delays within about ±65 ms of 100 ms in a second or so; a longer one
// is found after a second of speech and the canceller starts again from it.
constexpr size_t kConvergence = 5 * kRate / 2;
// Left out at each end of a stretch: the two players start a few ms apart and
// the echo path adds its delay.
constexpr size_t kMargin = kRate / 5;

// `text` said by espeak-ng's `voice`, 16 kHz mono, repeated to `length` samples.
std::vector<float> speech(const std::string& voice, const std::string& text, size_t length,
                          const fs::path& dir) {
  const fs::path wav = dir / (voice + ".wav");
  const fs::path raw = dir / (voice + ".raw");
  EXPECT_EQ(run({"espeak-ng", "-v", voice, "-w", wav.string(), text}), 0);
  EXPECT_EQ(run({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                 raw.string(), "norm", "-3"}),
            0);
  std::vector<float> once = readPcm16(raw);
  std::vector<float> out(length, 0.0f);
  for (size_t i = 0; i < length && !once.empty(); ++i) out[i] = once[i % once.size()];
  return out;
}

// Writes 16 kHz samples as the 48 kHz stereo WAV file the sinks play unchanged.
fs::path playable(const std::vector<float>& samples, const fs::path& at) {
  const fs::path raw = at.string() + ".f32";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
  EXPECT_EQ(run({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                 raw.string(), "-r", "48000", "-c", "2", "-b", "16", at.string()}),
            0);
  return at;
}

// The best normalised correlation of `reference` against `recording` within
// 3 ms of `lag`, `reference` stretched about its middle by up to ±2,000 ppm in
// steps of 100 (windowed-sinc interpolation): what a track holds of a sound its
// timeline pulls by resampling, which a plain correlation counts as lost.
double stretchedCorrelation(const std::vector<float>& reference, const std::vector<float>& recording,
                            size_t lag) {
  constexpr long kTaps = 32;
  constexpr long kReach = 48;  // 3 ms
  const auto n = static_cast<long>(reference.size());
  const double middle = static_cast<double>(n) / 2;
  double best = -1;
  std::vector<float> y(reference.size());
  for (int ppm = -2000; ppm <= 2000; ppm += 100) {
    const double ratio = 1 + ppm * 1e-6;
    double yEnergy = 0;
    for (long i = 0; i < n; ++i) {
      const double x = middle + (static_cast<double>(i) - middle) * ratio;
      const auto k = static_cast<long>(std::floor(x));
      double acc = 0;
      for (long j = std::max(0L, k - kTaps + 1); j <= std::min(n - 1, k + kTaps); ++j) {
        const double d = x - static_cast<double>(j);
        const double window = 0.5 + 0.5 * std::cos(M_PI * d / kTaps);
        acc += reference[static_cast<size_t>(j)] * window * (std::abs(d) < 1e-9 ? 1 : std::sin(M_PI * d) / (M_PI * d));
      }
      y[static_cast<size_t>(i)] = static_cast<float>(acc);
      yEnergy += acc * acc;
    }
    for (long at = static_cast<long>(lag) - kReach; at <= static_cast<long>(lag) + kReach; ++at) {
      if (at < 0 || at + n > static_cast<long>(recording.size())) continue;
      double dot = 0, rEnergy = 0;
      for (long i = 0; i < n; ++i) {
        const double r = recording[static_cast<size_t>(at + i)];
        dot += y[static_cast<size_t>(i)] * r;
        rEnergy += r * r;
      }
      if (yEnergy > 0 && rEnergy > 0) best = std::max(best, dot / std::sqrt(yEnergy * rEnergy));
    }
  }
  return best;
}

// A speaker echo: a loopback from `sink`'s monitor into the microphone's sink,
// `delayMs` late, at 80 % volume. False when it could not be set up.
bool addEchoPath(const std::string& server, const std::string& sink, int delayMs) {
  std::string module = pactlOutput(server, {"load-module", "module-loopback", "source=" + sink + ".monitor",
                                            "sink=micsink", "latency_msec=" + std::to_string(delayMs),
                                            // A steady rate: PulseAudio's loopback otherwise resamples for
                                            // seconds while it settles its latency, an echo path that wanders.
                                            "adjust_time=0"});
  module = module.substr(0, module.find('\n'));
  EXPECT_FALSE(module.empty()) << "module-loopback did not load";
  // Its stream into the microphone's sink, found by its owner module.
  std::istringstream inputs(pactlOutput(server, {"list", "sink-inputs"}));
  std::string line, input, found;
  while (std::getline(inputs, line)) {
    if (line.rfind("Sink Input #", 0) == 0) input = line.substr(12);
    if (!module.empty() && line.find("Owner Module: " + module) != std::string::npos) found = input;
  }
  EXPECT_FALSE(found.empty()) << "no stream of the loopback";
  return !found.empty() && pactl(server, {"set-sink-input-volume", found, "80%"}) == 0;
}

struct EchoCase {
  SoundServerKind server;
  int delayMs;       // the loopback's latency
  double driftPpm;   // 0: the loopback; else the test plays the echo itself, drifting
  double minRemovedDb = 25;
  double maxLossDb = 6;  // of the local voice in double talk
};

std::string nameOf(const EchoCase& c) {
  return e2e::nameOf(c.server) + "_" + std::to_string(c.delayMs) + "ms" +
         (c.driftPpm > 0 ? "_drifting" : "");
}

// One recording of the scene by its own helper.
struct Recording {
  explicit Recording(const std::string& server, const fs::path& dir, const std::string& name,
                     bool echoCancel)
      : path(dir / (name + ".pcm")), sys(dir / (name + "-sys.pcm")), mic(dir / (name + "-mic.pcm")) {
    Helper::Options options;
    options.env["PULSE_SERVER"] = server;
    helper = std::make_unique<Helper>(options);
    Json request = {{"id", 1},
                    {"cmd", "audio.start"},
                    {"path", path.string()},
                    {"systemPath", sys.string()},
                    {"micPath", mic.string()}};
    if (echoCancel) request["echoCancel"] = true;
    started = helper->call(request);
  }

  // Stops, checks the three files hold as many samples as the reply says, and
  // reads the tracks.
  void stop() {
    Json stopped = helper->call({{"id", 2}, {"cmd", "audio.stop"}});
    ASSERT_TRUE(stopped["result"]["bytes"].is_number_integer()) << stopped.dump();
    const auto bytes = stopped["result"]["bytes"].get<uintmax_t>();
    EXPECT_EQ(fs::file_size(path), bytes);
    EXPECT_EQ(fs::file_size(sys), bytes) << "the system track's length";
    EXPECT_EQ(fs::file_size(mic), bytes) << "the microphone track's length";
    sysTrack = readPcm16(sys);
    micTrack = readPcm16(mic);
    // Sample by sample the mix is the two tracks together at the mix's gain
    // (each of the three truncated to 16 bits on its own), but where clipping
    // cut the mix or a track.
    const std::vector<float> mix = readPcm16(path);
    size_t apart = 0;
    for (size_t i = 0; i < mix.size() && i < sysTrack.size() && i < micTrack.size(); ++i) {
      const float sum = 0.9f * (sysTrack[i] + micTrack[i]);
      const bool clipped = std::abs(sum) > 0.999f || std::abs(sysTrack[i]) > 0.999f ||
                           std::abs(micTrack[i]) > 0.999f;
      if (!clipped && std::abs(mix[i] - sum) > 3.0f / 32767) ++apart;
    }
    EXPECT_EQ(apart, 0u) << "samples where the mix is not the tracks' sum";
  }

  fs::path path, sys, mic;
  std::unique_ptr<Helper> helper;
  Json started;
  std::vector<float> sysTrack, micTrack;
};

class AudioEcho : public ::testing::TestWithParam<EchoCase> {};

// With TOLVE_TEST_KEEP_ECHO_DIR set, each run's files (what was played, both
// helpers' tracks) are copied to a directory of their own there, with the
// figures, for replaying a run offline (build/echo_canceller_bench --tracks).
void keepRun(const fs::path& dir, const std::string& name, double removedDb, double lossDb,
             const std::string& profile) {
  const char* keep = std::getenv("TOLVE_TEST_KEEP_ECHO_DIR");
  if (!keep) return;
  static int runs = 0;
  const fs::path to = fs::path(keep) / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(runs++));
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(dir)) fs::copy(entry.path(), to / entry.path().filename());
  std::ofstream(to / "figures.txt") << removedDb << " " << lossDb << "\n" << profile << "\n";
}

TEST_P(AudioEcho, TheRemoteVoiceLeavesTheMicrophoneAndTheLocalVoiceStays) {
  const EchoCase& c = GetParam();
  PrivateSoundServer server(c.server);
  ASSERT_TRUE(server.ready()) << "could not start a private sound server";
  const std::string address = server.address();
  TempDir dir;

  std::vector<float> remote = speech("en-us",
                                     "Thanks everyone for joining. Let us look at the numbers for "
                                     "the third quarter, then decide who takes the next steps.",
                                     kScene, dir.path());
  std::vector<float> local = speech("en+f3",
                                    "I have a question about the budget. Could we move the review "
                                    "to Thursday afternoon, after the design meeting?",
                                    kScene, dir.path());
  // The remote voice pauses while the local one speaks alone; the local voice
  // waits until the remote one has spoken alone.
  std::fill(remote.begin() + kRemoteAlone, remote.begin() + kRemoteAlone + kLocalAlone, 0.0f);
  std::fill(local.begin(), local.begin() + kRemoteAlone, 0.0f);
  std::vector<float> intoMic = local;
  if (c.driftPpm > 0) {
    // The echo played by the test, from a speaker whose clock runs fast: its
    // delay shrinks as the scene goes on.
    const double ratio = 1 + c.driftPpm * 1e-6;
    const auto delay = static_cast<double>(c.delayMs) * kRate / 1000;
    for (size_t i = 0; i < intoMic.size(); ++i) {
      const double at = static_cast<double>(i) * ratio - delay;
      if (at < 0) continue;
      const auto k = static_cast<size_t>(at);
      if (k + 1 >= remote.size()) break;
      const double f = at - static_cast<double>(k);
      intoMic[i] += static_cast<float>(0.51 * ((1 - f) * remote[k] + f * remote[k + 1]));
    }
  } else {
    ASSERT_TRUE(addEchoPath(address, "speakers", c.delayMs));
  }
  const fs::path remoteFile = playable(remote, dir.path() / "remote.wav");
  const fs::path micFile = playable(intoMic, dir.path() / "intomic.wav");

  Recording plain(address, dir.path(), "plain", false);
  Recording cancelled(address, dir.path(), "cancelled", true);
  ASSERT_EQ(plain.started["result"]["started"], true) << plain.started.dump();
  ASSERT_EQ(cancelled.started["result"]["started"], true) << cancelled.started.dump();
  std::this_thread::sleep_for(300ms);
  std::thread speakers([&] { EXPECT_TRUE(play(address, remoteFile)); });
  EXPECT_TRUE(play(address, micFile, "micsink"));
  speakers.join();
  std::this_thread::sleep_for(500ms);
  plain.stop();
  cancelled.stop();
  if (HasFatalFailure()) return;

  // Each stretch is found in the recordings on its own: the two players start
  // a few milliseconds apart, and the server may hold one back for a moment.
  const size_t remoteTo = kRemoteAlone - kMargin;
  const std::vector<float> remoteAlone = slice(remote, 0, remoteTo);
  const Match atPlain = bestMatch(remoteAlone, plain.sysTrack);
  const Match atCancelled = bestMatch(remoteAlone, cancelled.sysTrack);
  // Half second by half second from the second on: in the first one the server
  // and both timelines still settle (on PipeWire with the 150 ms loopback both
  // helpers' tracks lose the played sound's shape there alike, correlation
  // 0.67), and a timeline may mend a source once later (a fill or cut of more
  // than 20 ms spoils the half second it falls in). While the least late timing
  // report is still to come a timeline may also pull its source by a few ms by
  // resampling (on PulseAudio seen at about 700 ppm: half seconds found 0.1,
  // 0.4, 0.8 and 1.1 ms early, their correlation down to 0.78), inaudible and
  // within the 20 ms the timeline keeps to, so each half second is also
  // compared stretched.
  for (const auto& [name, track, at] : {std::tuple{"plain", &plain.sysTrack, atPlain.lag},
                                        std::tuple{"cancelled", &cancelled.sysTrack, atCancelled.lag}}) {
    std::vector<double> matches;
    std::string each;  // each half second's correlation, as found and stretched, and where (ms off)
    for (size_t from = kRate; from + kRate / 2 <= remoteTo; from += kRate / 2) {
      const std::vector<float> piece = slice(remote, from, from + kRate / 2);
      const std::vector<float> around = slice(*track, at + from - kMargin, at + from + kRate / 2 + kMargin);
      const Match m = bestMatch(piece, around);
      const double stretchedMatch =
          m.correlation > 0.95 ? m.correlation : std::max(m.correlation, stretchedCorrelation(piece, around, m.lag));
      matches.push_back(stretchedMatch);
      char step[48];
      std::snprintf(step, sizeof step, " %.3f/%.3f@%+.1f", m.correlation, stretchedMatch,
                    (static_cast<double>(m.lag) - kMargin) * 1000 / kRate);
      each += step;
    }
    std::sort(matches.begin(), matches.end());
    ASSERT_GE(matches.size(), 2u);
    EXPECT_GT(matches[1], 0.9) << "the " << name << " system track does not hold what was played"
                               << " (half second by half second:" << each << ")";
  }

  // The remote voice in the microphone, once the canceller had time.
  const double echoPlain = energy(plain.micTrack, atPlain.lag + kConvergence, atPlain.lag + remoteTo);
  const double echoLeft =
      energy(cancelled.micTrack, atCancelled.lag + kConvergence, atCancelled.lag + remoteTo);
  ASSERT_GT(echoPlain, 0) << "no echo reached the microphone";
  const double removedDb = 10 * std::log10(echoPlain / std::max(echoLeft, 1e-12));
  EXPECT_GE(removedDb, c.minRemovedDb) << "echo removed: " << removedDb << " dB";

  // The local voice alone, kept; and in double talk, its loss against the
  // microphone as it was.
  const size_t aloneFrom = kRemoteAlone + kMargin, aloneTo = kRemoteAlone + kLocalAlone - kMargin;
  const size_t bothFrom = kRemoteAlone + kLocalAlone + kMargin, bothTo = kScene - kMargin;
  const std::vector<float> localAlone = slice(local, aloneFrom, aloneTo);
  const std::vector<float> localBoth = slice(local, bothFrom, bothTo);
  const Match alonePlain = bestMatch(localAlone, plain.micTrack);
  const Match aloneCancelled = bestMatch(localAlone, cancelled.micTrack);
  const double kept = aloneCancelled.correlation;
  EXPECT_GE(kept, 0.8) << "the local voice alone was not kept";
  // The double talk follows the local voice alone in the same player's sound.
  auto around = [](const std::vector<float>& track, size_t at, size_t length) {
    return slice(track, at > kMargin ? at - kMargin : 0, at + length + kMargin);
  };
  const double asPlayed = gainOf(localAlone, around(plain.micTrack, alonePlain.lag, localAlone.size()));
  const double inDoubleTalk = gainOf(
      localBoth, around(cancelled.micTrack, aloneCancelled.lag + (bothFrom - aloneFrom), localBoth.size()));
  ASSERT_GT(asPlayed, 0.1) << "the local voice did not reach the microphone";
  const double lossDb = 20 * std::log10(asPlayed / std::max(inDoubleTalk, 1e-6));
  EXPECT_LE(lossDb, c.maxLossDb) << "local voice lost in double talk: " << lossDb << " dB";
  // How the canceller got there: what it removed in each half second.
  std::string profile;
  for (size_t at = 0; at + kRate / 2 <= remoteTo; at += kRate / 2) {
    const double before = energy(plain.micTrack, atPlain.lag + at, atPlain.lag + at + kRate / 2);
    const double after = energy(cancelled.micTrack, atCancelled.lag + at, atCancelled.lag + at + kRate / 2);
    char step[16];
    std::snprintf(step, sizeof step, " %.0f", 10 * std::log10(std::max(before, 1e-12) / std::max(after, 1e-12)));
    profile += step;
  }
  std::printf("[ figures  ] %s: echo removed %.1f dB (per half second:%s), local voice kept %.3f, "
              "double-talk loss %.1f dB\n",
              nameOf(c).c_str(), removedDb, profile.c_str(), kept, lossDb);
  keepRun(dir.path(), nameOf(c), removedDb, lossDb, profile);
}

// The user switches the output while the remote side talks: the system sound
// follows the new default sink, whose echo reaches the microphone later and
// from another path; the canceller finds it again.
class AudioEchoSwitch : public ::testing::TestWithParam<SoundServerKind> {};

TEST_P(AudioEchoSwitch, TheEchoIsRemovedAgainAfterTheOutputIsSwitched) {
  PrivateSoundServer server(GetParam());
  ASSERT_TRUE(server.ready()) << "could not start a private sound server";
  const std::string address = server.address();
  TempDir dir;
  constexpr size_t kBefore = 4 * kRate, kAfter = 5 * kRate;
  // Time the canceller is given on the new path before the echo is measured.
  constexpr size_t kAgain = 3 * kRate;
  const std::vector<float> remote = speech("en-us",
                                           "Thanks everyone for joining. Let us look at the numbers for "
                                           "the third quarter, then decide who takes the next steps.",
                                           kBefore + kAfter, dir.path());
  ASSERT_TRUE(addEchoPath(address, "speakers", 60));
  ASSERT_FALSE(pactlOutput(address, {"load-module", "module-null-sink", "sink_name=headset", "rate=48000"}).empty());
  ASSERT_TRUE(addEchoPath(address, "headset", 120));
  const fs::path first = playable(slice(remote, 0, kBefore), dir.path() / "first.wav");
  const std::vector<float> after = slice(remote, kBefore, kBefore + kAfter);
  const fs::path second = playable(after, dir.path() / "second.wav");

  Recording plain(address, dir.path(), "plain", false);
  Recording cancelled(address, dir.path(), "cancelled", true);
  ASSERT_EQ(plain.started["result"]["started"], true) << plain.started.dump();
  ASSERT_EQ(cancelled.started["result"]["started"], true) << cancelled.started.dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(play(address, first));
  ASSERT_EQ(pactl(address, {"set-default-sink", "headset"}), 0);
  std::this_thread::sleep_for(400ms);  // the recording follows
  EXPECT_TRUE(play(address, second, "headset"));
  std::this_thread::sleep_for(300ms);
  plain.stop();
  cancelled.stop();
  if (HasFatalFailure()) return;

  // Where the sound after the switch lies in each recording, from its last
  // seconds: the system track followed the new output. Not as closely as in
  // the scenes: after a switch on PipeWire either helper's system track may
  // match what was played at only 0.72 over these seconds (two in twelve
  // tracks measured below 0.8); a track that missed the switch holds silence.
  const std::vector<float> heard = slice(after, 2 * kRate, kAfter - kMargin);
  const Match atPlain = bestMatch(heard, plain.sysTrack);
  const Match atCancelled = bestMatch(heard, cancelled.sysTrack);
  EXPECT_GT(atPlain.correlation, 0.5) << "the system track did not follow the switch";
  EXPECT_GT(atCancelled.correlation, 0.5) << "the system track did not follow the switch";
  const size_t plainStart = atPlain.lag - std::min(atPlain.lag, 2 * kRate);
  const size_t cancelledStart = atCancelled.lag - std::min(atCancelled.lag, 2 * kRate);
  auto removed = [&](size_t from, size_t to) {
    const double before = energy(plain.micTrack, plainStart + from, plainStart + to);
    const double left = energy(cancelled.micTrack, cancelledStart + from, cancelledStart + to);
    return 10 * std::log10(std::max(before, 1e-12) / std::max(left, 1e-12));
  };
  ASSERT_GT(energy(plain.micTrack, plainStart + kAgain, plainStart + kAfter - kMargin), 0)
      << "no echo of the new output reached the microphone";
  const double removedDb = removed(kAgain, kAfter - kMargin);
  EXPECT_GE(removedDb, 25) << "echo removed after the switch: " << removedDb << " dB";
  // How long the canceller took: the first half second after the switch from
  // which on every half second has 20 dB removed.
  std::string profile;
  double again = -1;
  for (size_t at = 0; at + kRate / 2 <= kAfter - kMargin; at += kRate / 2) {
    const double db = removed(at, at + kRate / 2);
    if (db < 20) again = -1;
    else if (again < 0) again = static_cast<double>(at) / kRate;
    char step[16];
    std::snprintf(step, sizeof step, " %.0f", db);
    profile += step;
  }
  std::printf("[ figures  ] %s switch: echo removed %.1f dB from %zu s after it (per half second:%s), "
              "20 dB again from %.1f s\n",
              e2e::nameOf(GetParam()).c_str(), removedDb, kAgain / kRate, profile.c_str(), again);
}

INSTANTIATE_TEST_SUITE_P(Servers, AudioEchoSwitch,
                         ::testing::Values(SoundServerKind::pipewire, SoundServerKind::pulseaudio),
                         [](const auto& info) { return e2e::nameOf(info.param); });

auto caseName = [](const ::testing::TestParamInfo<EchoCase>& info) { return nameOf(info.param); };

// The drifting path is one that no timeline sees (both sinks run on the
// server's clock; the echo itself is stretched): the linear filter follows a
// delay that moves on by 0.1 ms a second less well, and removes less. Measured,
// 25 runs of each case five at a time and 10 more on two cores: echo removed
// 29 to 137 dB on the drifting path, 35 to 137 on the others; local voice lost
// in double talk 0.1 to 4.7 dB. Runs that lost 10 to 13 dB, or removed only
// 8.5 to 21, were a capture that wrote half a second of a source whose packets
// came late as silence, and a canceller that kept the delay it was told when
// the echo lay 75 ms earlier, or found the delay late.
INSTANTIATE_TEST_SUITE_P(Scenes, AudioEcho,
                         ::testing::Values(EchoCase{SoundServerKind::pipewire, 60, 0},
                                           EchoCase{SoundServerKind::pipewire, 150, 0},
                                           EchoCase{SoundServerKind::pipewire, 60, 100},
                                           EchoCase{SoundServerKind::pulseaudio, 60, 0},
                                           EchoCase{SoundServerKind::pulseaudio, 150, 0}),
                         caseName);

}  // namespace
}  // namespace e2e
