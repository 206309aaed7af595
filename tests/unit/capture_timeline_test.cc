// The recording's time is the clock's: sources placed by their buffers' stamps,
// gaps filled while they happen, reconnects that lose and repeat nothing, and
// clocks that run fast or slow followed over an hour.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "audio/capture.h"
#include "fakes/fake_capture_service.h"

namespace tolve {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kOrigin = 1'000'000'000'000;  // the steady clock when the start opens the file
constexpr double kRate = 16000;

int64_t at(double seconds) { return kOrigin + std::llround(seconds * 1e9); }

// A source as a device delivers it: buffers of `frames` frames from a clock
// `ppm` fast, stamped with up to `jitter` seconds of error, starting at
// `begin` seconds; `value` gives the sample captured at a time (seconds).
struct Source {
  CaptureSource which;
  double ppm = 0;
  double begin = 0.1;
  int64_t frames = 1600;
  double jitter = 0;
  std::function<float(double)> value = [](double) { return 0.0f; };

  int64_t delivered = 0;  // frames so far
  bool restart = false;   // the next buffer starts a new stream

  double timeOf(int64_t frame) const { return begin + static_cast<double>(frame) / (kRate * (1 + ppm * 1e-6)); }
  double nextEnd() const { return timeOf(delivered + frames); }

  SampleBuffer next(std::mt19937& random) {
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) samples[static_cast<size_t>(i)] = value(timeOf(delivered + i));
    SampleBuffer buffer = floatBuffer(samples);
    std::uniform_real_distribution<double> error(-jitter, jitter);
    buffer.time = at(timeOf(delivered) + (jitter > 0 ? error(random) : 0));
    buffer.restart = restart;
    restart = false;
    delivered += frames;
    return buffer;
  }
};

SampleBuffer gapNotice(double seconds) {
  SampleBuffer notice;
  notice.time = at(seconds);
  return notice;
}

class CaptureTimelineTest : public ::testing::Test {
 protected:
  CaptureTimelineTest() {
    std::string tmpl = (fs::temp_directory_path() / "tolve-timeline-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ / "rec.pcm";
  }
  ~CaptureTimelineTest() override { fs::remove_all(dir_); }

  void start(bool mic, bool system) {
    capture_ = std::make_unique<Capture>(service_, converters_, [](const Json&) {},
                                         [] { return kOrigin; });
    ASSERT_EQ(capture_->start(path_.string(), mic, system), std::nullopt);
    stream_ = service_.streams().back();
  }

  void deliver(Source& source) { stream_->deliver(source.next(random_), source.which); }

  // Delivers buffers of the sources in the order their ends come, until `until` seconds.
  void run(std::vector<Source*> sources, double until) {
    for (;;) {
      Source* first = nullptr;
      for (Source* s : sources) {
        if (!first || s->nextEnd() < first->nextEnd()) first = s;
      }
      if (first->nextEnd() > until) return;
      deliver(*first);
    }
  }

  int64_t fileSamples() { return static_cast<int64_t>(fs::file_size(path_) / 2); }

  std::vector<int16_t> readFile() {
    std::ifstream in(path_, std::ios::binary);
    std::vector<int16_t> samples(static_cast<size_t>(fileSamples()));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    return samples;
  }

  fs::path dir_;
  fs::path path_;
  FakeCaptureService service_;
  CopyingConverterFactory converters_;
  std::unique_ptr<Capture> capture_;
  std::shared_ptr<FakeStreamLog> stream_;
  std::mt19937 random_{20270103};
};

// A sawtooth of the capture time, a quarter second long: a file sample tells
// the time it was captured to within a tenth of a sample.
float sawtooth(double seconds) {
  return static_cast<float>(seconds * 4 - std::floor(seconds * 4) - 0.5);
}

// How far, in samples, what file sample `i` holds was captured from where its
// position puts it (mixed alone: × 0.9, truncated), wrapped to half a period.
double sawtoothError(int16_t sample, size_t i) {
  const double captured = (sample / (0.9 * 32767.0) + 0.5) / 4;
  const double placed = static_cast<double>(i) / kRate;
  double error = (captured - (placed - std::floor(placed * 4) / 4)) * kRate;
  if (error > 2000) error -= 4000;
  if (error < -2000) error += 4000;
  return error;
}

TEST_F(CaptureTimelineTest, AStampedSourceStartsWhereTheClockPutsIt) {
  start(false, true);
  Source sys{CaptureSource::system};
  sys.begin = 0.25;
  sys.value = sawtooth;
  run({&sys}, 1.0);
  capture_->stop();
  const std::vector<int16_t> file = readFile();
  ASSERT_GE(file.size(), 15000u);
  for (size_t i = 0; i < 4000; ++i) ASSERT_EQ(file[i], 0) << i;  // before its first sample
  for (size_t i = 4001; i < file.size(); ++i) ASSERT_LT(std::abs(sawtoothError(file[i], i)), 0.3) << i;
}

TEST_F(CaptureTimelineTest, AReconnectInTheMiddleOfABufferLosesAndRepeatsNothing) {
  start(false, true);
  Source sys{CaptureSource::system};
  sys.value = sawtooth;
  run({&sys}, 1.1);
  // The new stream's first buffer began 40 ms before the old one's last ended
  // (the switch opens the new stream first); the next switch's 30 ms after.
  Source first{CaptureSource::system};
  first.value = sawtooth;
  first.begin = 1.06;
  first.restart = true;
  run({&first}, 2.06);
  Source second = first;
  second.begin = 2.09;
  second.delivered = 0;
  second.restart = true;
  run({&second}, 3.09);
  // A stream that brings half a second the recording already holds: cut over
  // five buffers.
  Source third = second;
  third.begin = 2.59;
  third.delivered = 0;
  third.restart = true;
  run({&third}, 4.09);
  capture_->stop();
  const std::vector<int16_t> file = readFile();
  ASSERT_GE(file.size(), static_cast<size_t>(4.0 * kRate));
  for (size_t i = 1600; i < file.size(); ++i) {
    if (i >= 32960 && i < 33440) {
      ASSERT_EQ(file[i], 0) << i;  // 2.06 s to 2.09 s: no stream delivered
    } else {
      ASSERT_LT(std::abs(sawtoothError(file[i], i)), 0.3) << i;
    }
  }
}

TEST_F(CaptureTimelineTest, AGapIsSilenceWrittenWhileItLasts) {
  start(true, true);
  Source sys{CaptureSource::system};
  sys.value = [](double) { return 0.5f; };
  Source mic{CaptureSource::mic};
  mic.value = [](double) { return 0.0f; };
  run({&sys, &mic}, 1.0);
  // The output device goes: two seconds without a system stream, told every 100 ms.
  for (int tick = 1; tick <= 20; ++tick) {
    const double now = 1.0 + 0.1 * tick;
    stream_->deliver(gapNotice(now), CaptureSource::system);
    run({&mic}, now);
    // Written as it happens: never more than a few blocks behind the clock,
    // so the mixer's rule for a stalled source (half a second) never fires.
    EXPECT_GT(fileSamples(), static_cast<int64_t>((now - 0.35) * kRate)) << now;
  }
  Source back{CaptureSource::system};
  back.begin = 3.0;
  back.restart = true;
  back.value = [](double) { return -0.5f; };
  run({&back, &mic}, 4.0);
  capture_->stop();
  const std::vector<int16_t> file = readFile();
  ASSERT_GE(file.size(), static_cast<size_t>(3.9 * kRate));
  auto sample = [&](double seconds) { return file[static_cast<size_t>(seconds * kRate)]; };
  EXPECT_EQ(sample(0.5), 14745);
  EXPECT_EQ(sample(0.99), 14745);
  EXPECT_EQ(sample(1.01), 0);
  EXPECT_EQ(sample(2.99), 0);
  EXPECT_EQ(sample(3.01), -14745);
  EXPECT_EQ(sample(3.9), -14745);
}

// A mark (32 samples of `level`) at each whole multiple of `every` seconds,
// offset by `offset`.
std::function<float(double)> marks(double every, double offset, float level) {
  return [=](double seconds) {
    const double since = std::fmod(seconds - offset + every, every);
    return since < 32 / kRate ? level : 0.0f;
  };
}

// Where each mark of `level`'s sign begins in the file, in seconds.
std::vector<double> markTimes(const std::vector<int16_t>& file, bool positive) {
  std::vector<double> found;
  for (size_t i = 0; i < file.size(); ++i) {
    const bool hit = positive ? file[i] > 5000 : file[i] < -5000;
    if (!hit) continue;
    found.push_back(static_cast<double>(i) / kRate);
    i += 64;
  }
  return found;
}

TEST_F(CaptureTimelineTest, ClocksFastAndSlowStayWithTheClockForAnHour) {
  for (bool corrected : {true, false}) {
    SCOPED_TRACE(corrected ? "corrected" : "filled and cut alone");
    converters_.correctRate = corrected;
    start(true, true);
    // 200 ppm fast and slow, stamps a few milliseconds off, as real devices.
    Source sys{CaptureSource::system, 200};
    sys.jitter = 0.004;
    sys.value = marks(60, 0, 0.5f);
    Source mic{CaptureSource::mic, -200};
    mic.frames = 960;
    mic.jitter = 0.004;
    mic.value = marks(60, 30, -0.5f);
    run({&sys, &mic}, 3600.5);
    capture_->stop();
    const std::vector<int16_t> file = readFile();
    std::vector<double> sysMarks = markTimes(file, true);
    std::vector<double> micMarks = markTimes(file, false);
    ASSERT_EQ(sysMarks.size(), 60u);
    ASSERT_EQ(micMarks.size(), 60u);
    double worst = 0;
    for (size_t k = 0; k < sysMarks.size(); ++k) {
      worst = std::max(worst, std::abs(sysMarks[k] - 60.0 * (k + 1)));
    }
    for (size_t k = 0; k < micMarks.size(); ++k) {
      worst = std::max(worst, std::abs(micMarks[k] - (30 + 60.0 * k)));
    }
    // Filling and cutting alone keep a source within 20 ms of the clock and a
    // few milliseconds of the stamps' error; following its rate, within a few.
    EXPECT_LT(worst, corrected ? 0.005 : 0.025);
    std::printf("worst distance of a mark from the clock over an hour at ±200 ppm (%s): %.1f ms\n",
                corrected ? "corrected" : "filled and cut alone", worst * 1000);
    capture_.reset();
    fs::remove(path_);
  }
}

}  // namespace
}  // namespace tolve
