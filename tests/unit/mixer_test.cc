/*
 * Drives a Mixer through push and close, then checks the 16-bit samples in its file and the events
 * it sends. The expected samples follow one rule: add both sources, multiply by 0.9, clip to ±1,
 * multiply by 32767 and drop the fraction. A source goes out at once while the other has not been
 * seen. After that it waits for a partner until its lead passes 8000 samples or close is called.
 * The fixture supplies a fresh directory and collects events, so a test can compare file, byte
 * count and events after each step.
 */
#include "audio/mixer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

#include "fakes/fake_output.h"

namespace tolve {
namespace {

namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "tolve-mixer-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing, since an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<float> block(size_t n, float value) { return std::vector<float>(n, value); }

// A file that cannot be opened also gives an empty string, so an empty result does not prove that
// the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The recording file decoded as little-endian 16-bit samples.
std::vector<int16_t> readSamples(const fs::path& path) {
  const std::string raw = readFile(path);
  EXPECT_EQ(raw.size() % 2, 0u) << "half a sample in the file";
  std::vector<int16_t> samples;
  // Stops before a lone last byte, so an odd-sized file fails the check above without being read
  // past its end.
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    // char may be signed; without uint8_t a byte such as 0xC6 would be sign-extended and spoil the
    // combined value.
    const auto lo = static_cast<uint8_t>(raw[i]);
    const auto hi = static_cast<uint8_t>(raw[i + 1]);
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8)));
  }
  return samples;
}

// A mixer on a file in a fresh directory; events land in `events`.
class MixerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Mixer> open() { return openAt(path); }

  std::unique_ptr<Mixer> openAt(const std::string& at) {
    Error error;
    // The callback keeps a pointer to the fixture, so the mixer must be destroyed first. Tests
    // hold it in a local variable, which ends with the test body.
    auto mixer = Mixer::open(at, error, [this](const Json& event) {
      std::lock_guard<std::mutex> guard(eventsLock);
      events.push_back(event);
    });
    EXPECT_TRUE(mixer) << error.message;
    return mixer;
  }

  // Reads the list without taking eventsLock, so call it only when no other thread is pushing.
  std::vector<Json> eventsNamed(const std::string& name) {
    std::vector<Json> found;
    for (const Json& e : events) {
      if (e["event"] == name) found.push_back(e);
    }
    return found;
  }

  // Must stay above path: members are initialized in order of declaration, and path is built from
  // dir.
  TempDir dir;
  fs::path path = dir.path() / "meeting.pcm";
  std::mutex eventsLock;
  std::vector<Json> events;
};

// For example 0.5 becomes 0.45, then 14745.15, stored as 14745, while 1.2 becomes 1.08 and is
// clipped to 32767. NaN is expected at full scale, and the lowest value is -32767, not -32768.
TEST_F(MixerTest, SampleValuesFromOneSource) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.5f, 14745}, {1.0f, 29490}, {-0.5f, -14745}, {0.0f, 0},        {-0.0f, 0},
      {1.2f, 32767}, {-1.2f, -32767}, {50.0f, 32767}, {kInf, 32767}, {-kInf, -32767},
      {kNaN, 32767}, {1e-6f, 0},      {-1e-6f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto mixer = open();
    const float in[] = {c.in};
    mixer->push(in, true);
    // Only one source seen: written at once, before close.
    EXPECT_EQ(readSamples(path), std::vector<int16_t>{c.out});
    EXPECT_EQ(mixer->close(), 2);
  }
}

TEST_F(MixerTest, MicrophoneAloneIsWrittenLikeSystem) {
  auto mixer = open();
  mixer->push(block(3, -0.5f), false);
  EXPECT_EQ(readSamples(path), std::vector<int16_t>(3, -14745));
}

// The sum comes before gain and clipping: 0.25 + 0.25 gives 0.5 and so 14745, and infinity plus
// minus infinity is NaN, hence 32767.
TEST_F(MixerTest, SampleValuesOfTwoSources) {
  struct Case {
    float sys;
    float mic;
    int16_t out;
  } cases[] = {
      {1.0f, 1.0f, 32767},  {-1.0f, -1.0f, -32767}, {0.5f, -0.5f, 0},  {0.25f, 0.25f, 14745},
      {kNaN, 0.0f, 32767},  {0.0f, kNaN, 32767},     {kInf, -kInf, 32767}, {-0.6f, -0.6f, -32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sys << " + " << c.mic);
    auto mixer = open();
    mixer->push({}, false);  // the microphone is seen, so the system sample waits for it
    const float sys[] = {c.sys};
    const float mic[] = {c.mic};
    mixer->push(sys, true);
    // Zero shows the system sample is still held. Had it gone out alone, the microphone sample
    // would land one position later.
    EXPECT_EQ(mixer->bytes(), 0);
    mixer->push(mic, false);
    EXPECT_EQ(readSamples(path), std::vector<int16_t>{c.out});
  }
}

TEST_F(MixerTest, FileIsLittleEndian) {
  auto mixer = open();
  const float in[] = {0.5f, -0.5f};
  mixer->push(in, true);
  mixer->close();
  // 14745 = 0x3999, -14745 = 0xC667.
  EXPECT_EQ(readFile(path), std::string("\x99\x39\x67\xC6", 4));
}

// One call to push. With n = 0 it adds no sound but still marks the source as seen.
struct Push {
  bool system;
  size_t n;
  size_t writtenAfter;  // samples in the file once this push returns
};

struct DrainCase {
  const char* name;
  std::vector<Push> pushes;
  // Includes what was still waiting: in "500 then 300" the pushes leave 300 samples written and
  // close adds the 200 without a partner.
  size_t writtenAtClose;
};

// In the second case 341 system samples go out alone, so the microphone's 100 start at position
// 341. The next 30 system samples pair with the first of them, giving 371, and close writes the
// other 70, giving 441.
TEST_F(MixerTest, DrainWritesWhatBothSidesHave) {
  const DrainCase cases[] = {
      {"only system", {{true, 341, 341}, {true, 341, 682}}, 682},
      {"first system block before any microphone block",
       {{true, 341, 341}, {false, 100, 341}, {true, 30, 371}}, 441},
      {"500 then 300", {{false, 0, 0}, {true, 500, 0}, {false, 300, 300}}, 500},
      {"system lead of exactly 8000 waits", {{false, 0, 0}, {true, 8000, 0}}, 8000},
      {"system lead of 8001 is written", {{false, 0, 0}, {true, 8001, 8001}}, 8001},
      {"microphone lead of 8001 is written", {{true, 0, 0}, {false, 8001, 8001}}, 8001},
      {"lead builds up over blocks",
       {{false, 0, 0}, {true, 4000, 0}, {true, 4000, 0}, {false, 0, 0}, {true, 1, 8001}},
       8001},
      {"empty microphone blocks do not release the system side",
       {{false, 0, 0}, {true, 200, 0}, {false, 0, 0}, {false, 0, 0}}, 200},
      {"nothing pushed", {}, 0},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto mixer = open();
    for (const Push& p : c.pushes) {
      mixer->push(block(p.n, 0.5f), p.system);
      // Count and size on disk must agree after each push, so samples counted as written may not
      // sit in a buffer.
      EXPECT_EQ(mixer->bytes(), static_cast<int64_t>(2 * p.writtenAfter));
      EXPECT_EQ(fs::file_size(path), 2 * p.writtenAfter);
    }
    EXPECT_EQ(mixer->close(), static_cast<int64_t>(2 * c.writtenAtClose));
    EXPECT_EQ(fs::file_size(path), 2 * c.writtenAtClose);
  }
}

// Step four pairs 70 samples up to 441 and leaves 3930 system samples waiting. The last block
// makes the lead 8442 - 441 = 8001, so all of it is written and the microphone jumps to 8442.
TEST_F(MixerTest, PositionIsWhereASourcesNextSampleWillBeMixed) {
  struct Step {
    const char* name;
    bool system;
    size_t n;
    int64_t sysAfter, micAfter;
  } steps[] = {
      {"system alone is written at once", true, 341, 341, 341},
      {"the microphone pairs from there", false, 100, 341, 441},
      {"30 pairs", true, 30, 371, 441},
      {"a system lead waits", true, 4000, 4371, 441},
      {"an empty block moves nothing", false, 0, 4371, 441},
      {"a lead of more than 8000 is written against silence", true, 4071, 8442, 8442},
  };
  auto mixer = open();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    mixer->push(block(step.n, 0.5f), step.system);
    EXPECT_EQ(mixer->position(true), step.sysAfter);
    EXPECT_EQ(mixer->position(false), step.micAfter);
  }
  EXPECT_EQ(mixer->close(), 2 * 8442);
}

TEST_F(MixerTest, PairsByPositionAndFillsTheMissingSideWithSilence) {
  auto mixer = open();
  mixer->push({}, true);
  std::vector<float> mic = {0.1f, 0.2f, 0.3f};
  mixer->push(mic, false);
  std::vector<float> sys = {0.5f, 0.5f};
  mixer->push(sys, true);
  mixer->close();  // the third microphone sample meets silence

  std::vector<int16_t> expected;
  // Repeats the float steps in the same order, because another order could round differently and
  // change a sample by one.
  for (float v : {(0.1f + 0.5f) * 0.9f, (0.2f + 0.5f) * 0.9f, 0.3f * 0.9f}) {
    expected.push_back(static_cast<int16_t>(v * 32767.0f));
  }
  EXPECT_EQ(readSamples(path), expected);
}

TEST_F(MixerTest, LeadFlushWritesThePendingSideInOneBlock) {
  auto mixer = open();
  mixer->push({}, false);
  mixer->push(block(8001, 1.0f), true);
  // The microphone now continues at position 8001, so these 10 samples wait for close and bring
  // the total to 8011.
  mixer->push(block(10, 1.0f), false);  // nothing of the system side is left to pair
  EXPECT_EQ(readSamples(path), std::vector<int16_t>(8001, 29490));
  EXPECT_EQ(mixer->close(), 2 * 8011);
  EXPECT_EQ(readSamples(path).back(), 29490);
}

TEST_F(MixerTest, CloseWritesPendingOnceAndDropsLatePushes) {
  auto mixer = open();
  mixer->push({}, false);
  mixer->push(block(200, 0.5f), true);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(mixer->close(), 400);
  EXPECT_EQ(readSamples(path), std::vector<int16_t>(200, 14745));

  // Both sources are tried after close; a second close must return the same 400 bytes and add
  // nothing.
  mixer->push(block(100, 0.5f), true);
  mixer->push(block(100, 0.5f), false);
  EXPECT_EQ(mixer->close(), 400);
  EXPECT_EQ(mixer->bytes(), 400);
  EXPECT_EQ(fs::file_size(path), 400u);
}

TEST_F(MixerTest, EmptyRecordingLeavesAnEmptyFile) {
  {
    // The temporary stream is closed at the end of this statement, so the old text is on disk
    // before the mixer opens the file.
    std::ofstream(path) << "an older recording";
    auto mixer = open();
    EXPECT_EQ(fs::file_size(path), 0u);  // replaced as soon as the mixer exists
    EXPECT_EQ(mixer->close(), 0);
  }
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(events.empty());
}

TEST_F(MixerTest, ReleasedWithoutCloseLeavesTheFileEmpty) {
  open().reset();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(MixerTest, CreatedFileTakesTheDefaultPermissions) {
  // With this mask 0666 becomes 0640. The mask belongs to the whole process, so it is put back
  // before any check can leave the test.
  const mode_t old = ::umask(027);
  auto mixer = open();
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(MixerTest, CannotOpen) {
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "sub");
  const std::string cases[] = {
      (dir.path() / "missing" / "a.pcm").string(),
      (dir.path() / "sub").string(),
      "",
      (dir.path() / "x.pcm").string() + std::string("\0evil", 5),
      fifo.string(),  // no reader: must fail, not hang
  };
  for (const std::string& at : cases) {
    SCOPED_TRACE(at);
    Error error;
    EXPECT_EQ(Mixer::open(at, error, [](const Json&) {}), nullptr);
    EXPECT_EQ(error.domain, "tolve");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.message, "cannot open " + at);
  }
  // A C call would cut the name with the embedded NUL to "x.pcm". That this file is absent shows
  // the whole name was refused.
  EXPECT_FALSE(fs::exists(dir.path() / "x.pcm"));
}

// The level is four times the root mean square of the mix, so 0.1 gives 0.4. 1600 samples are not
// enough for an event; the 1601st sends it.
TEST_F(MixerTest, LevelEventAfterMoreThan1600Samples) {
  const float tenth = 0.1f / 0.9f;  // mixes to about 0.1
  auto mixer = open();
  mixer->push(block(1600, tenth), true);
  EXPECT_TRUE(events.empty());
  mixer->push(block(1, tenth), true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "audio-level");
  EXPECT_NEAR(events[0]["level"].get<double>(), 0.4, 1e-5);
  EXPECT_EQ(events[0].size(), 2u);

  // The meter starts again from zero.
  mixer->push(block(1600, tenth), true);
  EXPECT_EQ(events.size(), 1u);
  mixer->push(block(1, 0.0f), true);
  ASSERT_EQ(events.size(), 2u);
  // 1600 samples of 0.1 and one zero have a mean square of 16 / 1601, about 0.01, so the level is
  // just under 0.4. A meter that had not restarted would give another value.
  EXPECT_NEAR(events[1]["level"].get<double>(), 4 * std::sqrt(1600 * 0.01 / 1601), 1e-5);
}

// Full scale mixes to 0.9, and 4 × 0.9 = 3.6 is capped at 1.0. The block is long enough for twelve
// events but must send one.
TEST_F(MixerTest, LevelCoversAllSamplesOfOneDrainAndIsCapped) {
  auto mixer = open();
  mixer->push(block(20000, 1.0f), true);  // one block: one event
  mixer->push(block(100, 0.0f), true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"].get<double>(), 1.0);

  mixer->close();  // 100 samples of silence: too few for another event
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(MixerTest, CloseMaySendTheLastLevelEvent) {
  auto mixer = open();
  mixer->push({}, false);
  // Enough samples for an event, but they are metered only when written, and here they wait for
  // the microphone until close.
  mixer->push(block(2000, 0.0f), true);
  EXPECT_TRUE(events.empty());
  mixer->close();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"].get<double>(), 0.0);
}

TEST_F(MixerTest, LevelIsWrittenAsTheShortestFloatText) {
  auto mixer = open();
  mixer->push(block(1601, 0.1f / 0.9f), true);
  ASSERT_EQ(events.size(), 1u);
  const std::string text = serialize(events[0]);
  // A float widened to double would print as 0.40000000596...
  EXPECT_LE(text.size(), std::string(R"({"event":"audio-level","level":0.40000001})").size())
      << text;
}

TEST_F(MixerTest, EventsGoToTheHostAsOneLineEach) {
  FakeOutput out;
  Error error;
  auto mixer = Mixer::open(path.string(), error, [&out](const Json& event) { out.send(event); });
  ASSERT_TRUE(mixer);
  mixer->push(block(1601, 0.0f), true);
  EXPECT_EQ(out.text(), "{\"event\":\"audio-level\",\"level\":0.0}\n");
}

// Levels sent as text are the lines their events make: silence (0.0), levels
// so low they are written with an exponent, whole and clipped ones (1.0), and
// a sweep of everything between.
TEST_F(MixerTest, LevelsAsTextAreTheLinesTheirEventsMake) {
  std::vector<float> amplitudes = {0.0f, 1e-9f, 3e-7f, 2e-6f, 1e-5f, 1e-4f, 0.25f, 1.0f, 2.0f, kNaN};
  // Falls from nearly 1 to a few millionths, while the factor from 1 to 7 varies the digits so
  // that many different float texts are compared.
  for (int k = 1; k <= 3000; ++k) amplitudes.push_back(std::pow(10.0f, -6.0f * k / 3000) * (1 + k % 7));
  FakeOutput asEvents, asText;
  Error error;
  auto events = Mixer::open(path.string(), error, [&asEvents](const Json& event) { asEvents.send(event); });
  auto text = Mixer::open((dir.path() / "text.pcm").string(), error, [&asText](const Json& event) {
    asText.send(event);
  });
  ASSERT_TRUE(events && text) << error.message;
  // Set before the first push, so that no level goes out through the event callback instead.
  text->sendLevelsAsText([&asText](std::string_view line) { asText.sendLine(line); });
  for (float amplitude : amplitudes) {
    // 1601 samples are just past the meter's limit, so one push makes exactly one level and the
    // next starts from zero.
    for (Mixer* mixer : {events.get(), text.get()}) mixer->push(block(1601, amplitude), true);
  }
  const std::string lines = asText.text();
  EXPECT_EQ(lines, asEvents.text());
  EXPECT_NE(lines.find("e-0"), std::string::npos) << "no level with an exponent";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<ptrdiff_t>(amplitudes.size()));
}

TEST_F(MixerTest, FullDeviceIsReportedOnce) {
  // On Linux this device can be opened, but writes to it fail with ENOSPC.
  auto mixer = openAt("/dev/full");
  mixer->push(block(1000, 0.5f), true);
  mixer->push(block(1000, 0.5f), true);
  auto errors = eventsNamed("audio-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Json{{"event", "audio-error"}, {"error", "No space left on device"}}));
  EXPECT_EQ(mixer->bytes(), 0);
  // The two pushes make 2000 samples, enough for one level even though none reached the device.
  EXPECT_EQ(eventsNamed("audio-level").size(), 1u);  // the meter keeps going
  EXPECT_EQ(mixer->close(), 0);
  EXPECT_EQ(eventsNamed("audio-error").size(), 1u);
}

// Caps the size of files this process writes; writes past the cap fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ ends the process by default. Ignoring it before the limit is set lets the write fail
    // with EFBIG instead.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise it again
    // without special rights.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back before the handler, so no write can meet the cap with the default signal
  // action in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(MixerTest, ShortWriteKeepsAPrefixOfWholeSamples) {
  // The first block takes 800 bytes. Of the second, 201 bytes fit: 100 whole samples and half of
  // another. The file must end at 1000 bytes, which is 400 samples of 14745 and 100 of -14745.
  auto mixer = open();
  {
    FileSizeLimit limit(1001);  // the failing write stops mid-sample
    mixer->push(block(400, 0.5f), true);
    mixer->push(block(400, -0.5f), true);  // 1001 bytes reached: the file takes no more
    mixer->push(block(400, 0.5f), true);
  }
  mixer->push(block(400, 0.5f), true);  // room again, but a gap would corrupt the timing
  ASSERT_EQ(eventsNamed("audio-error").size(), 1u);
  EXPECT_EQ(eventsNamed("audio-error")[0]["error"], "File too large");
  EXPECT_EQ(mixer->close(), 1000);
  EXPECT_EQ(fs::file_size(path), 1000u);
  std::vector<int16_t> expected(400, 14745);
  expected.resize(500, -14745);
  EXPECT_EQ(readSamples(path), expected);
}

TEST_F(MixerTest, ADeletedFileEndsTheRecordingWithOneAudioError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meddle;
    // True when the file the mixer holds open has lost its last name. A new file under the old
    // name does not count as the recording; a renamed one still does.
    bool deleted;
  };
  const fs::path moved = dir.path() / "moved.pcm";
  const Case cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, true},
      {"replaced by a new file", [](const fs::path& p) { fs::remove(p); std::ofstream(p) << "x"; },
       true},
      {"renamed: still reachable", [&](const fs::path& p) { fs::rename(p, moved); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's list, so events left from one would be counted in the next.
    events.clear();
    fs::remove(moved);
    auto mixer = open();
    mixer->push(block(1000, 0.5f), true);
    c.meddle(path);
    // The name is checked within every 0.1 s of sound written.
    for (int i = 0; i < 4; ++i) mixer->push(block(1000, 0.5f), true);
    const auto errors = eventsNamed("audio-error");
    if (!c.deleted) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(mixer->close(), 10000);
      EXPECT_EQ(fs::file_size(moved), 10000u);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (Json{{"event", "audio-error"}, {"error", "No such file or directory"}}));
    const size_t levels = eventsNamed("audio-level").size();
    mixer->push(block(4000, 0.5f), true);  // nothing more is written or metered
    EXPECT_EQ(eventsNamed("audio-level").size(), levels);
    // The count drops to 0 although samples were written before the deletion, since nobody can
    // reach them by name.
    EXPECT_EQ(mixer->bytes(), 0);
    EXPECT_EQ(mixer->close(), 0);
    EXPECT_EQ(mixer->close(), 0);
    EXPECT_EQ(eventsNamed("audio-error").size(), 1u);
  }
}

TEST_F(MixerTest, AFileDeletedJustBeforeCloseIsReportedByClose) {
  auto mixer = open();
  mixer->push({}, false);
  // Nothing has been written yet, so close is the first to write and must notice the missing file
  // itself.
  mixer->push(block(500, 0.5f), true);  // waits for the microphone
  fs::remove(path);
  EXPECT_EQ(mixer->close(), 0);
  ASSERT_EQ(eventsNamed("audio-error").size(), 1u);
  EXPECT_EQ(eventsNamed("audio-error")[0]["error"], "No such file or directory");
}

TEST_F(MixerTest, TwoSourcesPushingAtOnce) {
  auto mixer = open();
  constexpr int kBlocks = 200;
  constexpr size_t kBlock = 320;
  auto source = [&](bool system) {
    for (int i = 0; i < kBlocks; ++i) mixer->push(block(kBlock, 0.25f), system);
  };
  std::thread sys(source, true);
  std::thread mic(source, false);
  sys.join();
  mic.join();
  // Called only after both joins, because a push that came after close would be dropped and the
  // sum below would fall short.
  const int64_t total = mixer->close();
  EXPECT_EQ(total, static_cast<int64_t>(fs::file_size(path)));
  // However the blocks interleaved, every pushed sample is written exactly once:
  // paired ones as 0.5 mixed, a system block that came before any microphone block
  // as 0.25 mixed with silence.
  size_t pushed = 0;
  // A lead above 8000 is also written with silence and gives 7372. Counting 2 for a pair and 1 for
  // a lone sample must give 2 × 200 × 320 = 128000 in any order.
  for (int16_t sample : readSamples(path)) {
    ASSERT_TRUE(sample == 14745 || sample == 7372) << sample;
    pushed += sample == 14745 ? 2 : 1;
  }
  EXPECT_EQ(pushed, 2 * kBlocks * kBlock);
}

}  // namespace
}  // namespace tolve
