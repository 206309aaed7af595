#include "audio/capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>

#include "fakes/fake_capture_service.h"
#include "fakes/fake_echo_canceller.h"

namespace tolve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<int16_t> readSamples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    std::string tmpl = (fs::temp_directory_path() / "tolve-capture-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ / "rec.pcm";
  }
  ~CaptureTest() override { fs::remove_all(dir_); }

  std::unique_ptr<Capture> makeCapture() {
    return std::make_unique<Capture>(service_, converters_, [this](const Json& event) {
      std::lock_guard<std::mutex> hold(eventsLock_);
      events_.push_back(event);
    });
  }

  std::vector<Json> eventsNamed(const std::string& name) {
    std::lock_guard<std::mutex> hold(eventsLock_);
    std::vector<Json> found;
    for (const Json& e : events_) {
      if (e["event"] == name) found.push_back(e);
    }
    return found;
  }

  fs::path dir_;
  fs::path path_;
  FakeCaptureService service_;
  CopyingConverterFactory converters_;
  std::mutex eventsLock_;
  std::vector<Json> events_;  // guarded by eventsLock_
};

TEST_F(CaptureTest, StartFailuresAtEachStep) {
  struct Case {
    const char* name;
    std::function<void(FakeCaptureService&)> arrange;
    std::string path;  // empty: the fixture's path
    std::string message;
    bool fileCreated;
    bool streamMade;
  };
  const Error refusal{"service", 7, "The user declined."};
  const std::vector<Case> cases = {
      {"content", [&](FakeCaptureService& s) { s.contentError = refusal; }, "",
       "The user declined.", false, false},
      {"no display", [](FakeCaptureService& s) { s.displays.clear(); }, "", "no display", false,
       false},
      {"unwritable path", [](FakeCaptureService&) {}, "/nonexistent-dir/rec.pcm",
       "cannot open /nonexistent-dir/rec.pcm", false, false},
      {"system output", [&](FakeCaptureService& s) { s.addOutputErrors[CaptureSource::system] = refusal; },
       "", "The user declined.", true, true},
      {"mic output", [&](FakeCaptureService& s) { s.addOutputErrors[CaptureSource::mic] = refusal; },
       "", "The user declined.", true, true},
      {"stream start", [&](FakeCaptureService& s) { s.startError = refusal; }, "",
       "The user declined.", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCaptureService service;
    c.arrange(service);
    fs::remove(path_);
    Capture capture(service, converters_, [](const Json&) {});
    std::optional<Error> error = capture.start(c.path.empty() ? path_.string() : c.path, true, true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(fs::exists(path_), c.fileCreated);
    if (c.fileCreated) {
      EXPECT_EQ(fs::file_size(path_), 0u);
    }
    ASSERT_EQ(service.streams().size(), c.streamMade ? 1u : 0u);
    if (c.streamMade) {
      EXPECT_FALSE(service.streams()[0]->started());
      EXPECT_TRUE(service.streams()[0]->destroyed());
    }
    EXPECT_EQ(capture.stop(), 0);
  }
}

TEST_F(CaptureTest, NoDisplayIsTheHelpersOwnError) {
  service_.displays.clear();
  auto capture = makeCapture();
  std::optional<Error> error = capture->start(path_.string(), true, true);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "tolve");
  EXPECT_EQ(error->code, 2);
}

TEST_F(CaptureTest, TheSwitchesChooseOutputsAndConfiguration) {
  struct Case {
    bool mic, system;
    std::vector<CaptureSource> outputs;
  };
  for (const Case& c : std::vector<Case>{{true, true, {CaptureSource::system, CaptureSource::mic}},
                                         {false, true, {CaptureSource::system}},
                                         {true, false, {CaptureSource::mic}},
                                         {false, false, {}}}) {
    SCOPED_TRACE(testing::Message() << "mic " << c.mic << " system " << c.system);
    FakeCaptureService service;
    Capture capture(service, converters_, [](const Json&) {});
    ASSERT_EQ(capture.start(path_.string(), c.mic, c.system), std::nullopt);
    auto stream = service.streams().back();
    EXPECT_EQ(stream->display, "display-1");
    EXPECT_EQ(stream->config.capturesAudio, c.system);
    EXPECT_EQ(stream->config.captureMicrophone, c.mic);
    EXPECT_EQ(stream->config.sampleRate, 48000);
    EXPECT_EQ(stream->config.channelCount, 1u);
    EXPECT_EQ(stream->outputs(), c.outputs);
    EXPECT_TRUE(stream->started());
    EXPECT_EQ(capture.stop(), 0);
    EXPECT_TRUE(stream->stopped());
    EXPECT_EQ(fs::file_size(path_), 0u);
  }
}

TEST_F(CaptureTest, BuffersOfBothSourcesAreMixedIntoTheFile) {
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), true, true), std::nullopt);
  auto stream = service_.streams().back();
  SampleBuffer invalid = floatBuffer(std::vector<float>(50, 1.0f));
  invalid.valid = false;
  stream->deliver(floatBuffer(std::vector<float>(100, 0.25f)), CaptureSource::system);
  stream->deliver(floatBuffer(std::vector<float>(200, 0.25f)), CaptureSource::mic);
  stream->deliver(invalid, CaptureSource::mic);
  stream->deliver(floatBuffer(std::vector<float>(100, 0.25f)), CaptureSource::system);
  EXPECT_EQ(capture->stop(), 600);

  // System alone until the mic is seen; then paired; the mic's lead at the close.
  const int16_t one = static_cast<int16_t>(0.25f * 0.9f * 32767);
  const int16_t both = static_cast<int16_t>(0.5f * 0.9f * 32767);
  std::vector<int16_t> expected(100, one);
  expected.insert(expected.end(), 100, both);
  expected.insert(expected.end(), 100, one);
  EXPECT_EQ(readSamples(path_), expected);
}

TEST_F(CaptureTest, AfterItsFirstSamplesASourceReachesTheFileInBlocksOfOneLevelEvent) {
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), false, true), std::nullopt);
  auto stream = service_.streams().back();
  struct Step {
    size_t delivered;
    uintmax_t fileSamples;  // afterwards
  } steps[] = {
      {0, 0},        // an empty buffer before the first samples
      {100, 100},    // the first samples go at once
      {1000, 100},   // then they wait for a whole block...
      {1000, 1601},  // ...which ends 1601 samples after the start
      {1601, 3202},
      {5000, 8005},  // as many blocks as there are
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.delivered);
    stream->deliver(floatBuffer(std::vector<float>(step.delivered, 0.5f)), CaptureSource::system);
    EXPECT_EQ(fs::file_size(path_), 2 * step.fileSamples);
  }
  EXPECT_EQ(capture->stop(), 2 * 8701);  // the rest goes at the stop
  EXPECT_EQ(eventsNamed("audio-level").size(), 5u);  // 4 blocks, and 2297 at the stop
}

TEST_F(CaptureTest, BlocksOfTheTwoSourcesPairWholeWhateverTheBufferSizes) {
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), true, true), std::nullopt);
  auto stream = service_.streams().back();
  // System sound first, written alone until the microphone is seen: from then on
  // the microphone's samples pair with system samples 100 positions later.
  stream->deliver(floatBuffer(std::vector<float>(100, 0.25f)), CaptureSource::system);
  stream->deliver(floatBuffer(std::vector<float>(50, 0.125f)), CaptureSource::mic);
  // Five seconds from each, in buffers of uneven sizes, the two sources out of step.
  const size_t sizes[] = {200, 1900, 650, 1300, 90, 1750, 1000};
  const size_t total = 80000;
  size_t sys = 100;
  size_t mic = 50;
  for (size_t i = 0; sys < total || mic < total; ++i) {
    const size_t sysPart = std::min(total - sys, sizes[i % 7]);
    const size_t micPart = std::min(total - mic, sizes[(i + 3) % 7]);
    stream->deliver(floatBuffer(std::vector<float>(sysPart, 0.25f)), CaptureSource::system);
    stream->deliver(floatBuffer(std::vector<float>(micPart, 0.125f)), CaptureSource::mic);
    sys += sysPart;
    mic += micPart;
    // Once the sources are in step, the file grows by whole blocks only: each
    // block pair is one write.
    const uintmax_t written = fs::file_size(path_) / 2;
    if (written >= 1601) {
      ASSERT_EQ(written % 1601, 0u) << "after " << sys << " system samples";
    }
  }
  EXPECT_EQ(capture->stop(), static_cast<int64_t>(2 * (total + 100)));

  const auto one = static_cast<int16_t>(0.25f * 0.9f * 32767);
  const auto both = static_cast<int16_t>(0.375f * 0.9f * 32767);
  const auto other = static_cast<int16_t>(0.125f * 0.9f * 32767);
  std::vector<int16_t> expected(100, one);
  expected.insert(expected.end(), total - 100, both);
  expected.insert(expected.end(), 100, other);
  EXPECT_EQ(readSamples(path_), expected);
  // One level event per block pair, each after just over 0.1 s of sound: the
  // meter moves about ten times a second of audio, however the sound was split.
  EXPECT_EQ(eventsNamed("audio-level").size(), (total + 100) / 1601);
}

// However much a buffer brings, a source goes at most one block beyond the
// other, so each buffer completes at most one block pair: the level events stay
// one per buffer when the sources' threads take turns with two blocks each.
TEST_F(CaptureTest, ASourceRunsAtMostOneBlockAheadOfTheOther) {
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), true, true), std::nullopt);
  auto stream = service_.streams().back();
  // Both seen; the first samples of each go at once and pair; blocks end 1601
  // samples after the start of the recording.
  stream->deliver(floatBuffer({}), CaptureSource::system);
  stream->deliver(floatBuffer({}), CaptureSource::mic);
  stream->deliver(floatBuffer(std::vector<float>(100, 0.25f)), CaptureSource::system);
  stream->deliver(floatBuffer(std::vector<float>(100, 0.25f)), CaptureSource::mic);
  struct Step {
    CaptureSource source;
    size_t blocks;          // delivered, in blocks of 1601 samples
    uintmax_t fileSamples;  // afterwards
    size_t events;          // so far
  } steps[] = {
      {CaptureSource::system, 3, 100, 0},  // one block ahead of the microphone; two wait
      {CaptureSource::mic, 3, 1601, 1},    // pairs it, and goes one block ahead
      {CaptureSource::system, 0, 3202, 2},  // a buffer with nothing new: the next pair
      {CaptureSource::mic, 2, 4803, 3},
      {CaptureSource::system, 2, 6404, 4},
      {CaptureSource::mic, 0, 8005, 5},
      {CaptureSource::system, 0, 8005, 5},  // both at the last whole block
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << (step.source == CaptureSource::system ? "system " : "mic ")
                                    << step.blocks);
    stream->deliver(floatBuffer(std::vector<float>(step.blocks * 1601, 0.25f)), step.source);
    EXPECT_EQ(fs::file_size(path_), 2 * step.fileSamples);
    EXPECT_EQ(eventsNamed("audio-level").size(), step.events);
  }
  EXPECT_EQ(capture->stop(), 2 * 8105);
}

// A source whose partner has stalled waits for it about 1.5 s, then goes on
// alone; the mixer writes it against silence each time it leads by more than
// 8000. Not less: a partner that is only late (PipeWire's pulse server sends a
// stream's packets up to 0.75 s late under load) must not lose its sound.
TEST_F(CaptureTest, ASourceWaitsForAStalledOneOnlyASecondAndAHalf) {
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), true, true), std::nullopt);
  auto stream = service_.streams().back();
  stream->deliver(floatBuffer({}), CaptureSource::mic);  // seen, then nothing
  stream->deliver(floatBuffer(std::vector<float>(100, 0.25f)), CaptureSource::system);
  for (int i = 0; i < 14; ++i) {
    stream->deliver(floatBuffer(std::vector<float>(1601, 0.25f)), CaptureSource::system);
    EXPECT_EQ(fs::file_size(path_), 0u) << "after " << i + 1 << " blocks";
  }
  // 1.5 s waited: all of it goes to the mixer, whose queue leads by more than
  // 8000 samples three times over and is written each time.
  stream->deliver(floatBuffer(std::vector<float>(1601, 0.25f)), CaptureSource::system);
  EXPECT_EQ(fs::file_size(path_), 2 * 1601 * 15u);
  EXPECT_EQ(capture->stop(), 2 * (1601 * 15 + 100));
}

// The microphone's packets come 0.75 s late, as PipeWire's pulse server sends
// them now and then: the system sound waits for them, and every sample of both
// is mixed with its partner, none against silence. Then both go on in step
// again: the backlog is caught up within two buffers, not carried on.
TEST_F(CaptureTest, ASourceThatComesLateLosesNothing) {
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), true, true), std::nullopt);
  auto stream = service_.streams().back();
  stream->deliver(floatBuffer({}), CaptureSource::system);  // both seen
  stream->deliver(floatBuffer({}), CaptureSource::mic);
  stream->deliver(floatBuffer(std::vector<float>(100, 0.25f)), CaptureSource::system);
  stream->deliver(floatBuffer(std::vector<float>(100, 0.125f)), CaptureSource::mic);
  constexpr size_t kLate = 12000;  // 0.75 s
  for (size_t at = 0; at < kLate; at += 2000) {
    stream->deliver(floatBuffer(std::vector<float>(2000, 0.25f)), CaptureSource::system);
  }
  stream->deliver(floatBuffer(std::vector<float>(kLate, 0.125f)), CaptureSource::mic);
  // Then a buffer of two blocks each, by turns, as the threads bring them.
  stream->deliver(floatBuffer(std::vector<float>(3202, 0.25f)), CaptureSource::system);
  stream->deliver(floatBuffer(std::vector<float>(3202, 0.125f)), CaptureSource::mic);
  const uintmax_t total = kLate + 3202 + 100;
  EXPECT_GE(fs::file_size(path_) / 2, total - 1601) << "the backlog is still held";
  EXPECT_EQ(capture->stop(), static_cast<int64_t>(2 * total));
  const auto both = static_cast<int16_t>(0.375f * 0.9f * 32767);
  EXPECT_EQ(readSamples(path_), std::vector<int16_t>(total, both));
}

TEST_F(CaptureTest, BuffersBeforeAnyFileAreIgnored) {
  auto capture = makeCapture();
  capture->didOutput(floatBuffer({0.5f}), CaptureSource::system);
  EXPECT_EQ(capture->stop(), 0);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CaptureTest, LateBuffersAfterStopNeverReachTheFile) {
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), false, true), std::nullopt);
  service_.streams().back()->deliver(floatBuffer(std::vector<float>(10, 0.5f)),
                                     CaptureSource::system);
  EXPECT_EQ(capture->stop(), 20);
  // A service that delivers once more after stopping.
  capture->didOutput(floatBuffer(std::vector<float>(10, 0.5f)), CaptureSource::system);
  EXPECT_EQ(fs::file_size(path_), 20u);
  EXPECT_EQ(capture->stop(), 20);  // a second stop is harmless
  EXPECT_EQ(fs::file_size(path_), 20u);
}

TEST_F(CaptureTest, AStopDuringStartEndsTheStreamThatStartBringsUp) {
  service_.holdStart = true;
  auto capture = makeCapture();
  auto started = std::async(std::launch::async, [&] { return capture->start(path_.string(), false, true); });
  auto stream = service_.awaitStream();
  ASSERT_TRUE(stream);
  // The mixer exists before the stream: buffers during the start are recorded.
  stream->deliver(floatBuffer(std::vector<float>(10, 0.5f)), CaptureSource::system);
  EXPECT_EQ(capture->stop(), 20);
  stream->deliver(floatBuffer(std::vector<float>(10, 0.5f)), CaptureSource::system);
  stream->releaseStart();
  EXPECT_EQ(started.get(), std::nullopt);
  EXPECT_TRUE(stream->stopped());
  EXPECT_TRUE(stream->destroyed());
  EXPECT_EQ(fs::file_size(path_), 20u);
  EXPECT_EQ(capture->stop(), 20);
}

TEST_F(CaptureTest, AStopBeforeTheFileIsOpenKeepsItEmptyAndStartsNothing) {
  auto capture = makeCapture();
  EXPECT_EQ(capture->stop(), 0);
  EXPECT_EQ(capture->start(path_.string(), true, true), std::nullopt);
  EXPECT_TRUE(service_.streams().empty());
  EXPECT_EQ(fs::file_size(path_), 0u);
  capture->didOutput(floatBuffer({0.5f}), CaptureSource::system);
  EXPECT_EQ(fs::file_size(path_), 0u);
  EXPECT_EQ(capture->stop(), 0);
}

TEST_F(CaptureTest, TheServiceStoppingTheStreamIsOneAudioErrorAndRecordingStaysOpen) {
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), false, true), std::nullopt);
  auto stream = service_.streams().back();
  stream->fail(Error{"pulse", 6, "Connection terminated"});
  std::vector<Json> errors = eventsNamed("audio-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].dump(), R"({"event":"audio-error","error":"Connection terminated"})");
  EXPECT_FALSE(stream->stopped());
  stream->deliver(floatBuffer(std::vector<float>(10, 0.5f)), CaptureSource::system);
  EXPECT_EQ(capture->stop(), 20);
  EXPECT_EQ(fs::file_size(path_), 20u);
}

TEST_F(CaptureTest, AFailedStreamStopStillClosesTheFile) {
  service_.stopError = Error{"pulse", 1, "Access denied"};
  auto capture = makeCapture();
  ASSERT_EQ(capture->start(path_.string(), false, true), std::nullopt);
  service_.streams().back()->deliver(floatBuffer(std::vector<float>(10, 0.5f)),
                                     CaptureSource::system);
  EXPECT_EQ(capture->stop(), 20);
  EXPECT_EQ(fs::file_size(path_), 20u);
}

TEST_F(CaptureTest, EchoCancellingNeedsBothSources) {
  struct Case {
    bool mic, system, echoCancel;
    int cancellers;
  } cases[] = {
      {true, true, true, 1},  {true, false, true, 0}, {false, true, true, 0},
      {true, true, false, 0}, {false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mic " << c.mic << " system " << c.system);
    FakeEchoCancellerFactory cancellers;
    Capture capture(service_, converters_, [](const Json&) {}, nullptr, &cancellers);
    CleanSpeech speech;
    speech.echoCancel = c.echoCancel;
    ASSERT_EQ(capture.start(path_.string(), c.mic, c.system, speech), std::nullopt);
    EXPECT_EQ(cancellers.made(), c.cancellers);
    capture.stop();
  }
}

TEST_F(CaptureTest, TheCleanedMicrophoneReachesTheMixAndItsTrack) {
  FakeEchoCancellerFactory cancellers;
  Capture capture(service_, converters_, [](const Json&) {}, nullptr, &cancellers);
  CleanSpeech speech;
  speech.echoCancel = true;
  speech.micPath = (dir_ / "mic.pcm").string();
  ASSERT_EQ(capture.start(path_.string(), true, true, speech), std::nullopt);
  auto stream = service_.streams().back();
  stream->deliver(floatBuffer({}), CaptureSource::mic);
  stream->deliver(floatBuffer(std::vector<float>(40, 0.25f)), CaptureSource::system);
  stream->deliver(floatBuffer(std::vector<float>(40, 0.75f)), CaptureSource::mic);
  EXPECT_EQ(capture.stop(), 80);
  // The fake leaves the microphone less the system sound.
  EXPECT_EQ(readSamples(dir_ / "mic.pcm"), std::vector<int16_t>(40, static_cast<int16_t>(0.5f * 32767.0f)));
  EXPECT_EQ(readSamples(path_), std::vector<int16_t>(40, static_cast<int16_t>(0.75f * 0.9f * 32767.0f)));
  EXPECT_GT(cancellers.frames(), 0u);
}

TEST_F(CaptureTest, AStartThatFailsAfterTheFilesAreOpenRemovesTheTracksItCreated) {
  const Error refusal{"service", 7, "The user declined."};
  const std::vector<std::function<void(FakeCaptureService&)>> failures = {
      [&](FakeCaptureService& s) { s.addOutputErrors[CaptureSource::mic] = refusal; },
      [&](FakeCaptureService& s) { s.startError = refusal; },
  };
  for (const auto& fail : failures) {
    FakeCaptureService service;
    fail(service);
    const fs::path sys = dir_ / "sys.pcm";
    const fs::path mic = dir_ / "mic.pcm";
    std::ofstream(mic) << "there before";
    Capture capture(service, converters_, [](const Json&) {});
    CleanSpeech speech;
    speech.systemPath = sys.string();
    speech.micPath = mic.string();
    std::optional<Error> error = capture.start(path_.string(), true, true, speech);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "The user declined.");
    EXPECT_FALSE(fs::exists(sys));
    EXPECT_TRUE(fs::exists(mic)) << "a file that was there is not removed";
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(capture.stop(), 0);
  }
}

}  // namespace
}  // namespace tolve
