// The mixer's tracks (each source alone in a file of its own) and its echo
// canceller, with a fake canceller whose output shows where it was lined up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "audio/mixer.h"
#include "fakes/fake_echo_canceller.h"

namespace tolve {
namespace {

namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Here an odd last byte is dropped without a failure, so tests that care about the exact length
// check the file size or the byte count too.
std::vector<int16_t> readSamples(const fs::path& path) {
  const std::string raw = readFile(path);
  std::vector<int16_t> samples(raw.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                      (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  }
  return samples;
}

// A track sample as the mix's steps make it, without the gain.
int16_t plain(float v) {
  // NaN fails the comparison and takes the 1.0 branch, so it becomes 32767. Using std::min and
  // std::max alone could give another result for NaN.
  v = v < 1.0f ? std::max(v, -1.0f) : 1.0f;
  return static_cast<int16_t>(v * 32767.0f);
}

// Expects float inputs and keeps the order sum, gain, clip: 0.5 and 0.5 give 0.9 and so 29490.
int16_t mixed(float sys, float mic) { return plain((mic + sys) * 0.9f); }

class MixerTracksTest : public ::testing::Test {
 protected:
  MixerTracksTest() {
    std::string tmpl = (fs::temp_directory_path() / "tolve-tracks-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    mixPath_ = dir_ / "mix.pcm";
    sysPath_ = dir_ / "sys.pcm";
    micPath_ = dir_ / "mic.pcm";
  }
  // Runs after the test body, when the mixer held in a local variable is already gone and its
  // files are closed.
  ~MixerTracksTest() override { fs::remove_all(dir_); }

  // A mixer on mix.pcm with both tracks (and the canceller, when given).
  std::unique_ptr<Mixer> openWithTracks(std::unique_ptr<EchoCanceller> canceller = nullptr) {
    Mixer::Options options;
    options.systemPath = sysPath_.string();
    options.micPath = micPath_.string();
    // Ownership moves into the options and on to the mixer. A null pointer means a recording
    // without echo cancelling.
    options.canceller = std::move(canceller);
    Error error;
    auto mixer = Mixer::open(mixPath_.string(), std::move(options), error, [this](const Json& e) {
      events_.push_back(e);
    });
    EXPECT_TRUE(mixer) << error.message;
    return mixer;
  }

  fs::path dir_;
  fs::path mixPath_, sysPath_, micPath_;
  std::vector<Json> events_;
};

struct Push {
  bool system;
  std::vector<float> samples;
};

// sys and mic must have the same length, because the checks walk both with one index; a source
// with nothing at a position is written as 0.
struct TrackCase {
  const char* name;
  std::vector<Push> pushes;
  // What each file holds after close, as the values that went in (0: silence).
  std::vector<float> sys, mic;
};

TEST_F(MixerTracksTest, TracksHoldEachSourceWhereTheMixHasIt) {
  // One sample more than the 8000 a source may lead by, so the block is written at once against
  // silence instead of waiting.
  const std::vector<float> lead(8001, 0.25f);
  std::vector<float> leadThenPair = lead;
  leadThenPair.push_back(0.5f);
  const TrackCase cases[] = {
      {"only system: the microphone track is silence of the same length",
       {{true, {0.5f, -0.5f}}}, {0.5f, -0.5f}, {0, 0}},
      {"only microphone", {{false, {0.25f}}}, {0}, {0.25f}},
      {"paired", {{false, {}}, {true, {0.1f, 0.2f}}, {false, {0.3f, 0.4f}}}, {0.1f, 0.2f}, {0.3f, 0.4f}},
      {"the first system block before the microphone's is mixed with silence",
       {{true, {0.1f}}, {false, {0.3f, 0.4f}}, {true, {0.2f}}}, {0.1f, 0.2f, 0}, {0, 0.3f, 0.4f}},
      {"a lead of 8001 fills the other track with silence, which the next block follows",
       {{false, {}}, {true, lead}, {false, {0.5f}}, {true, {0.5f}}}, leadThenPair,
       [&] {
         // The microphone had nothing during the lead, so its track starts with 8001 zeros and its
         // own 0.5 lands at position 8001, beside the system's 0.5.
         std::vector<float> mic(8001, 0);
         mic.push_back(0.5f);
         return mic;
       }()},
      {"values clip and scale as the mix's, without its gain",
       {{false, {}}, {true, {1.5f, -2.0f, kNaN, 0.5f}}, {false, {0, 0, 0, -0.5f}}},
       {1.5f, -2.0f, kNaN, 0.5f}, {0, 0, 0, -0.5f}},
      {"nothing pushed: three empty files", {}, {}, {}},
  };
  for (const TrackCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto mixer = openWithTracks();
    for (const Push& p : c.pushes) mixer->push(p.samples, p.system);
    const int64_t bytes = mixer->close();
    std::vector<int16_t> sysWant, micWant, mixWant;
    for (size_t i = 0; i < c.sys.size(); ++i) {
      sysWant.push_back(plain(c.sys[i]));
      micWant.push_back(plain(c.mic[i]));
      // The mix is computed from the unclipped inputs, not from the track samples: 1.5 is clipped
      // in the track, but enters the sum as 1.5.
      mixWant.push_back(mixed(c.sys[i], c.mic[i]));
    }
    EXPECT_EQ(bytes, static_cast<int64_t>(2 * c.sys.size()));
    EXPECT_EQ(readSamples(mixPath_), mixWant);
    EXPECT_EQ(readSamples(sysPath_), sysWant);
    EXPECT_EQ(readSamples(micPath_), micWant);
  }
}

TEST_F(MixerTracksTest, TracksAreWrittenWithTheMixNotAtClose) {
  auto mixer = openWithTracks();
  mixer->push(std::vector<float>(300, 0.5f), true);
  mixer->push(std::vector<float>(200, 0.5f), false);
  // The system side was written alone at once; the microphone's 200 pair with
  // nothing yet, so they wait.
  EXPECT_EQ(fs::file_size(mixPath_), 600u);
  EXPECT_EQ(fs::file_size(sysPath_), 600u);
  EXPECT_EQ(fs::file_size(micPath_), 600u);
  // Close adds the 200 waiting microphone samples, so all three files grow from 300 to 500
  // samples, which is 1000 bytes.
  EXPECT_EQ(mixer->close(), 1000);
  EXPECT_EQ(fs::file_size(sysPath_), 1000u);
  EXPECT_EQ(fs::file_size(micPath_), 1000u);
}

TEST_F(MixerTracksTest, OneTrackAlone) {
  Mixer::Options options;
  options.micPath = micPath_.string();
  Error error;
  auto mixer = Mixer::open(mixPath_.string(), std::move(options), error, [](const Json&) {});
  ASSERT_TRUE(mixer);
  mixer->push(std::vector<float>{0.5f}, true);
  EXPECT_EQ(mixer->close(), 2);
  // Only the system was pushed, so the microphone track holds one sample of silence and stays as
  // long as the mix.
  EXPECT_EQ(readSamples(micPath_), std::vector<int16_t>{0});
  EXPECT_FALSE(fs::exists(sysPath_));
}

// Equal path strings are refused before the recording is created. The "." spelling differs as
// text, so it is refused only after mix.pcm exists, which is why mixCreated is true there. In no
// case may a track file remain.
TEST_F(MixerTracksTest, RepeatedOrUnopenablePathsFailAndLeaveNoTrack) {
  const fs::path missing = dir_ / "no-such-dir" / "t.pcm";
  struct Case {
    const char* name;
    std::string sys, mic;  // "" for none
    std::string message;
    bool mixCreated;
  } cases[] = {
      {"the system track is the recording", mixPath_, "", "cannot open " + mixPath_.string(), false},
      {"the microphone track is the recording", "", mixPath_, "cannot open " + mixPath_.string(), false},
      {"both tracks on one path", sysPath_, sysPath_, "cannot open " + sysPath_.string(), false},
      {"the recording by another name", (dir_ / "." / "mix.pcm").string(), "",
       "cannot open " + (dir_ / "." / "mix.pcm").string(), true},
      {"an unopenable microphone track", sysPath_, missing, "cannot open " + missing.string(), true},
      {"an unopenable system track", missing, micPath_, "cannot open " + missing.string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mixer::Options options;
    // An empty string in the table leaves the option unset instead of asking for a track with an
    // empty path.
    if (!c.sys.empty()) options.systemPath = c.sys;
    if (!c.mic.empty()) options.micPath = c.mic;
    Error error;
    EXPECT_FALSE(Mixer::open(mixPath_.string(), std::move(options), error, [](const Json&) {}));
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.domain, "tolve");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(fs::exists(mixPath_), c.mixCreated);
    EXPECT_FALSE(fs::exists(sysPath_));
    EXPECT_FALSE(fs::exists(micPath_));
    // Some cases create the recording; it is removed so that the next case's check of mixCreated
    // starts without it.
    fs::remove(mixPath_);
  }
}

// The system track can be opened here and the microphone track cannot. The old text must survive,
// so a track may be emptied only once the whole start is sure to succeed.
TEST_F(MixerTracksTest, ATrackThatExistedIsLeftAsItWasWhenTheStartFails) {
  std::ofstream(sysPath_) << "keep me";
  std::ofstream(micPath_) << "and me";
  Mixer::Options options;
  options.systemPath = sysPath_.string();
  options.micPath = (dir_ / "no-such-dir" / "t.pcm").string();
  Error error;
  EXPECT_FALSE(Mixer::open(mixPath_.string(), std::move(options), error, [](const Json&) {}));
  EXPECT_EQ(readFile(sysPath_), "keep me");

  // The same file twice: refused before either is emptied.
  Mixer::Options twice;
  twice.systemPath = micPath_.string();
  twice.micPath = (dir_ / "." / "mic.pcm").string();
  EXPECT_FALSE(Mixer::open(mixPath_.string(), std::move(twice), error, [](const Json&) {}));
  EXPECT_EQ(readFile(micPath_), "and me");
}

// sys.pcm existed before the mixer and stays, though emptied; mic.pcm was created by it and goes.
// The recording itself continues: a later push still reaches the mix and does not bring the
// microphone track back.
TEST_F(MixerTracksTest, DiscardRemovesTheTracksItCreatedOnly) {
  std::ofstream(sysPath_) << "old";
  auto mixer = openWithTracks();
  EXPECT_EQ(fs::file_size(sysPath_), 0u) << "an opened track starts empty, as the recording does";
  mixer->discardTracks();
  EXPECT_TRUE(fs::exists(sysPath_));
  EXPECT_FALSE(fs::exists(micPath_));
  EXPECT_TRUE(fs::exists(mixPath_));
  mixer->push(std::vector<float>{0.5f}, true);
  EXPECT_EQ(mixer->close(), 2);
  EXPECT_FALSE(fs::exists(micPath_));
}

// The fake canceller's output is the microphone less the system sound, 3
// samples late, in frames of 4: lined up, every written microphone sample is
// exactly mic[p] - sys[p].
TEST_F(MixerTracksTest, TheCancellersOutputIsLinedUpWithTheSystemSound) {
  // Frames of 4 samples, with output 3 samples late.
  FakeEchoCancellerFactory cancellers(4, 3);
  auto mixer = openWithTracks(cancellers.make());
  std::vector<float> sys, mic;
  // 37 is not a multiple of 4, so close has to fill up the last frame. The two ramps make the
  // difference fall by 0.015 per position, about 491 in sample units, so a shift by one sample
  // would show.
  for (int i = 0; i < 37; ++i) {
    sys.push_back(0.01f * static_cast<float>(i));
    mic.push_back(0.5f - 0.005f * static_cast<float>(i));
  }
  mixer->push({}, false);
  mixer->push(std::span<const float>(sys).first(20), true);
  mixer->push(std::span<const float>(mic).first(11), false);
  // 11 positions decided; written a frame and the canceller's delay behind.
  EXPECT_EQ(mixer->bytes(), 2 * (11 - 4 - 3));
  // position counts what has been paired, not what is in the file: 11 here, while only 4 samples,
  // 8 bytes, are written.
  EXPECT_EQ(mixer->position(false), 11);
  mixer->push(std::span<const float>(mic).subspan(11), false);
  mixer->push(std::span<const float>(sys).subspan(20), true);
  // Close pushes the held samples through the canceller, so nothing is lost to the frame size or
  // the delay.
  EXPECT_EQ(mixer->close(), 2 * 37);

  std::vector<int16_t> sysWant, micWant, mixWant;
  for (size_t i = 0; i < sys.size(); ++i) {
    // Written out by hand from the inputs; the tracks get this value without gain, the mix adds
    // the system sound to it again.
    const float cleaned = mic[i] - sys[i];
    sysWant.push_back(plain(sys[i]));
    micWant.push_back(plain(cleaned));
    mixWant.push_back(mixed(sys[i], cleaned));
  }
  EXPECT_EQ(readSamples(sysPath_), sysWant);
  EXPECT_EQ(readSamples(micPath_), micWant);
  EXPECT_EQ(readSamples(mixPath_), mixWant);
  EXPECT_EQ(cancellers.frames(), 10u) << "37 positions and 3 of delay fill 10 frames";
}

TEST_F(MixerTracksTest, WhereTheMicrophoneHadNothingItStaysSilentAfterCancelling) {
  FakeEchoCancellerFactory cancellers(4, 3);
  auto mixer = openWithTracks(cancellers.make());
  // System alone first: the fake would write -sys there.
  mixer->push(std::vector<float>(6, 0.5f), true);
  // These start at position 6, after the system block that went out alone, and pair with the next
  // two system samples. There the cleaned value is 0.25 - 0.5 = -0.25; the six positions before
  // must be 0, not -0.5.
  mixer->push(std::vector<float>(2, 0.25f), false);
  mixer->push(std::vector<float>(2, 0.5f), true);
  EXPECT_EQ(mixer->close(), 2 * 8);
  EXPECT_EQ(readSamples(micPath_),
            (std::vector<int16_t>{0, 0, 0, 0, 0, 0, plain(0.25f - 0.5f), plain(0.25f - 0.5f)}));
  EXPECT_EQ(readSamples(mixPath_),
            (std::vector<int16_t>{mixed(0.5f, 0), mixed(0.5f, 0), mixed(0.5f, 0), mixed(0.5f, 0),
                                  mixed(0.5f, 0), mixed(0.5f, 0), mixed(0.5f, -0.25f),
                                  mixed(0.5f, -0.25f)}));
}

TEST_F(MixerTracksTest, ACancelledRecordingStillSendsLevelsOfTheMix) {
  FakeEchoCancellerFactory cancellers(160, 112);
  Mixer::Options options;
  // No track paths are set: the canceller must also work when only the mix is written.
  options.canceller = cancellers.make();
  Error error;
  auto mixer = Mixer::open(mixPath_.string(), std::move(options), error,
                           [this](const Json& e) { events_.push_back(e); });
  ASSERT_TRUE(mixer);
  mixer->push({}, false);
  for (int block = 0; block < 10; ++block) {
    // The system side is silent, so cancelling leaves the microphone's 0.1 unchanged and the level
    // can be predicted.
    mixer->push(std::vector<float>(1601, 0.0f), true);
    mixer->push(std::vector<float>(1601, 0.1f), false);
  }
  EXPECT_EQ(mixer->close(), 2 * 16010);
  EXPECT_EQ(fs::file_size(mixPath_), 2u * 16010);
  int levels = 0;
  for (const Json& e : events_) {
    if (e["event"] != "audio-level") continue;
    ++levels;
    EXPECT_NEAR(e["level"].get<double>(), 0.36, 0.01) << e.dump();  // 4 × 0.9 × 0.1
  }
  // An event needs more than 1600 written samples, so 16010 samples allow ten at most. The
  // canceller holds some back until close, which shifts where the events fall and may cost one.
  EXPECT_GE(levels, 9);
  EXPECT_LE(levels, 10);
}

}  // namespace
}  // namespace tolve
