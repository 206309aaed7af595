// The recording's time is the clock's, against a real sound server: a
// microphone whose clock runs fast keeps its marks where the wall clock put them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "e2e/harness.h"
#include "e2e/sound.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMarkEvery = 20;  // seconds of wall time
constexpr int kMarks = 6;

// A microphone with a fast clock: PulseAudio's pipe source, fed 48,000 ×
// (1 + 300 ppm) frames per second of wall time, with a 20 ms burst of a 1 kHz
// tone every 20 s of wall time. (Null sinks all run on the server's one clock
// and cannot drift; PipeWire's pipe source follows its graph's clock and takes
// only what the graph asks for, so the test needs PulseAudio.)
TEST(AudioClock, AFastMicrophoneKeepsItsMarksWhereTheWallClockPutThem) {
  PrivateSoundServer server(SoundServerKind::pulseaudio);
  ASSERT_TRUE(server.ready());
  TempDir dir;
  const fs::path fifo = dir.path() / "fastmic";
  ASSERT_NE(pactlOutput(server.address(), {"load-module", "module-pipe-source", "source_name=fastmic",
                                            "file=" + fifo.string(), "format=float32le",
                                            "rate=48000", "channels=1"}),
            "");
  ASSERT_EQ(pactl(server.address(), {"set-default-source", "fastmic"}), 0);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::atomic<bool> done{false};
  const Clock::time_point begin = Clock::now();
  std::thread feeder([&] {
    const double rate = 48000 * (1 + 300e-6);
    int64_t written = 0;
    std::vector<float> chunk;
    while (!done) {
      const double now = std::chrono::duration<double>(Clock::now() - begin).count();
      const auto due = static_cast<int64_t>(now * rate);
      chunk.clear();
      for (int64_t i = written; i < due; ++i) {
        // The wall time this frame stands for, by the device's own count.
        const double at = static_cast<double>(i) / rate;
        const double since = std::fmod(at, kMarkEvery);
        const bool mark = at > 1 && since < 0.02;
        chunk.push_back(mark ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * since)) : 0.0f);
      }
      const size_t bytes = chunk.size() * sizeof(float);
      if (bytes > 0 && ::write(fd, chunk.data(), bytes) != static_cast<ssize_t>(bytes)) break;
      written = due;
      std::this_thread::sleep_for(5ms);
    }
  });

  Helper::Options options;
  options.env["PULSE_SERVER"] = server.address();
  Helper helper(options);
  const fs::path path = dir.path() / "rec.pcm";
  Json started = helper.call({{"id", 1}, {"cmd", "audio.start"}, {"path", path.string()}, {"system", false}});
  ASSERT_EQ(started["result"]["started"], true) << started.dump();
  std::this_thread::sleep_until(begin + std::chrono::milliseconds(static_cast<int>(
                                            (kMarkEvery * kMarks + 1) * 1000)));
  Json stopped = helper.call({{"id", 2}, {"cmd", "audio.stop"}}, 10000ms);
  done = true;
  feeder.join();
  ::close(fd);
  ASSERT_TRUE(stopped["ok"] == true) << stopped.dump();

  const std::vector<double> marks = onsets(readPcm16(path));
  ASSERT_GE(marks.size(), static_cast<size_t>(kMarks)) << "marks found: " << marks.size();
  for (size_t k = 1; k < marks.size(); ++k) {
    EXPECT_NEAR(marks[k] - marks[0], kMarkEvery * static_cast<double>(k), 0.025) << "mark " << k;
  }
}

}  // namespace
}  // namespace e2e
