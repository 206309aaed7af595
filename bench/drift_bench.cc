// The drift stage: how far a source whose clock runs fast or slow ends up from
// the clock after a simulated hour, and what following it costs.
//
// Each case runs one source through the timeline (timeline.h) with soxr's
// variable-rate corrector: 48 kHz buffers of `frames` frames from a device
// `ppm` fast, converted to 16 kHz, stamped with up to ±4 ms of error. Marks
// (5 ms bursts of a 1 kHz tone) every ten seconds of the device's time are
// found in the output by their onset; the figure is the worst distance of a
// mark from where the clock puts it, over the hour.
//
// CPU: the seconds of CPU the whole stage (timeline and corrector) took per
// second of audio, beside the same with the corrector left out (fill and cut
// alone), so the difference is the drift correction's own cost.
//
// Run: build/drift_bench [HOURS]   (default 1)

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "audio/converter.h"
#include "audio/timeline.h"
#include "platform/soxr/soxr_converter.h"

namespace {

using tolve::Converter;
using tolve::PcmFormat;
using tolve::SampleBuffer;
using tolve::SampleType;
using tolve::Timeline;

constexpr double kIn = 48000;
constexpr double kOut = 16000;
constexpr int64_t kOrigin = 1'000'000'000'000;
constexpr double kMarkEvery = 10;
constexpr double kMarkLength = 0.005;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Result {
  double worstMs = 0;
  int marks = 0;
  double cpuPerSecond = 0;  // CPU seconds per second of audio
};

Result run(double ppm, bool correct, int64_t frames, double seconds) {
  tolve::SoxrConverterFactory factory;
  Converter converter(factory);
  Timeline timeline(kOrigin, correct ? factory.makeRateCorrector(Timeline::kMaxRatio) : nullptr);
  PcmFormat format;
  format.sampleType = SampleType::f32;
  format.sampleRate = kIn;
  format.channels = 1;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-0.004, 0.004);
  const double deviceRate = kIn * (1 + ppm * 1e-6);
  const double begin = 0.1;

  SampleBuffer buffer;
  buffer.format = format;
  buffer.frames = frames;
  buffer.bytes.resize(static_cast<size_t>(frames) * sizeof(float));
  std::vector<float> block;
  std::vector<float> out;
  int64_t position = 0;   // of out[0] in the recording
  int64_t lastMark = -1;  // position of the last onset found
  Result result;
  double cpu = 0;
  for (int64_t first = 0; first / deviceRate < seconds; first += frames) {
    // The device's own time of each frame puts the marks.
    auto* samples = reinterpret_cast<float*>(buffer.bytes.data());
    for (int64_t i = 0; i < frames; ++i) {
      const double own = static_cast<double>(first + i) / kIn;
      const double since = std::fmod(own, kMarkEvery);
      samples[i] = since < kMarkLength && own > 1
                       ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * since))
                       : 0.0f;
    }
    const double captured = begin + static_cast<double>(first) / deviceRate;
    buffer.time = kOrigin + std::llround((captured + jitter(random)) * 1e9);

    const double before = cpuSeconds();
    block.clear();
    converter.convert(buffer, block);
    Timeline::Stamp stamp;
    stamp.time = buffer.time;
    stamp.frames = frames;
    stamp.rate = kIn;
    stamp.converterDelay = converter.delay();
    out.clear();
    timeline.place(stamp, block, position, out);
    cpu += cpuSeconds() - before;

    for (size_t i = 0; i < out.size(); ++i) {
      const int64_t at = position + static_cast<int64_t>(i);
      if (std::abs(out[i]) < 0.1f || (lastMark >= 0 && at - lastMark < kOut)) continue;
      lastMark = at;
      // The clock puts the mark at the wall time its device time stood for.
      const double own = std::round(static_cast<double>(at) / kOut / kMarkEvery) * kMarkEvery;
      const double wall = begin + own * kIn / deviceRate;
      // (The onset is found where the burst first passes 0.1, half a sample in.)
      const double error = std::abs(static_cast<double>(at) / kOut - wall) * 1000;
      result.worstMs = std::max(result.worstMs, error);
      ++result.marks;
    }
    position += static_cast<int64_t>(out.size());
  }
  result.cpuPerSecond = cpu / seconds;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 1;
  const double seconds = hours * 3600;
  std::printf("%-8s %-8s %-22s %-8s %s\n", "ppm", "frames", "stage", "marks", "worst distance from the clock; CPU per second of audio");
  for (double ppm : {100.0, -100.0, 300.0}) {
    for (int64_t frames : {4800, 9600}) {
      for (bool correct : {true, false}) {
        const Result r = run(ppm, correct, frames, seconds);
        std::printf("%+-8.0f %-8lld %-22s %-8d %6.1f ms; %.3f ms\n", ppm, static_cast<long long>(frames),
                    correct ? "corrected" : "fill and cut alone", r.marks, r.worstMs,
                    r.cpuPerSecond * 1000);
      }
    }
  }
  return 0;
}
