// Throughput of the recording path, each beside its budget:
//   - Mixer: samples written per CPU second through push, drain and the write to a
//     real file (budget: at least 100 million). Each iteration is a ten-second
//     recording (open, blocks of the argument's size from each source, close), so
//     file creation and closing are in the figure too.
//   - Converter on soxr: seconds of 48 kHz audio converted per CPU second, in the
//     buffers of 10 to 100 ms the capture service delivers (budget: at least 200).
//   - Rate corrector: seconds of 16 kHz audio resampled per CPU second, in blocks
//     of 0.1 and 0.2 s, at the ratio of a device 300 ppm fast and at 1 (a device
//     on the clock's own rate); the argument is the ratio's ppm.
// Run: build/audio_bench [--benchmark_filter=...] [--benchmark_repetitions=5]
//   "samples_per_second" counts 16-bit samples written to the file (with two sources,
//   twice as many were pushed); "realtime" is seconds of audio per CPU second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "audio/converter.h"
#include "audio/mixer.h"
#include "audio/rate_corrector.h"
#include "platform/soxr/soxr_converter.h"

namespace {

namespace fs = std::filesystem;
using tolve::Converter;
using tolve::Mixer;
using tolve::PcmFormat;
using tolve::SampleBuffer;
using tolve::SampleType;

constexpr size_t kRecordingSamples = 160000;  // ten seconds at 16 kHz

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolve-audio-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A quiet signal with some movement in it, so the meter and clipping see real values.
std::vector<float> signal(size_t n, double hz) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000;
    out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * t));
  }
  return out;
}

void mixerRecording(benchmark::State& state, bool both, const char* to = nullptr) {
  BenchDir dir;
  const std::string path = to != nullptr ? to : (dir.path() / "recording.pcm").string();
  const auto block = static_cast<size_t>(state.range(0));
  const std::vector<float> sys = signal(block, 440);
  const std::vector<float> mic = signal(block, 220);
  int64_t events = 0;
  int64_t written = 0;
  for (auto _ : state) {
    tolve::Error error;
    auto mixer = Mixer::open(path, error, [&events](const tolve::Json&) { ++events; });
    if (!mixer) {
      state.SkipWithError(error.message.c_str());
      return;
    }
    for (size_t i = 0; i < kRecordingSamples / block; ++i) {
      mixer->push(sys, true);
      if (both) mixer->push(mic, false);
    }
    written += mixer->close() / 2;
  }
  using benchmark::Counter;
  state.counters["samples_per_second"] = Counter(static_cast<double>(written), Counter::kIsRate);
  state.counters["level_events"] = Counter(static_cast<double>(events), Counter::kAvgIterations);
}

void BM_MixerTwoSources(benchmark::State& state) { mixerRecording(state, true); }
void BM_MixerSystemOnly(benchmark::State& state) { mixerRecording(state, false); }
// The same without a file system underneath: what the mixer itself costs.
void BM_MixerTwoSourcesToDevNull(benchmark::State& state) {
  mixerRecording(state, true, "/dev/null");
}
// Capture buffers of 20 ms and 50 ms convert to blocks of 320 and 800 samples; 3200
// shows how much of the figure is the one write(2) per block.
BENCHMARK(BM_MixerTwoSources)->Arg(320)->Arg(800)->Arg(3200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixerSystemOnly)->Arg(320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixerTwoSourcesToDevNull)->Arg(320)->Unit(benchmark::kMillisecond);

// Buffers of `frames` frames of a 1 kHz sine in `format`, one second's worth.
std::vector<SampleBuffer> captured(const PcmFormat& format, size_t frames) {
  std::vector<SampleBuffer> buffers;
  const size_t size = tolve::sampleSize(format.sampleType);
  const auto total = static_cast<size_t>(format.sampleRate);
  for (size_t first = 0; first + frames <= total; first += frames) {
    SampleBuffer b;
    b.format = format;
    b.frames = static_cast<int64_t>(frames);
    b.bytes.resize(frames * format.channels * size);
    for (size_t i = 0; i < frames * format.channels; ++i) {
      const double t = static_cast<double>(first + i / format.channels) / format.sampleRate;
      const double v = 0.5 * std::sin(2 * std::numbers::pi * 1000 * t);
      if (format.sampleType == SampleType::s16) {
        const auto s = static_cast<int16_t>(v * 32767);
        std::memcpy(b.bytes.data() + i * size, &s, size);
      } else {
        const auto f = static_cast<float>(v);
        std::memcpy(b.bytes.data() + i * size, &f, size);
      }
    }
    buffers.push_back(std::move(b));
  }
  return buffers;
}

void converterThroughput(benchmark::State& state, const PcmFormat& format) {
  const auto frames = static_cast<size_t>(state.range(0));
  const std::vector<SampleBuffer> buffers = captured(format, frames);
  tolve::SoxrConverterFactory factory;
  Converter converter(factory);
  size_t next = 0;
  int64_t out = 0;
  for (auto _ : state) {
    const std::vector<float> block = converter.convert(buffers[next]);
    benchmark::DoNotOptimize(block.data());
    out += static_cast<int64_t>(block.size());
    next = (next + 1) % buffers.size();
  }
  using benchmark::Counter;
  const double seconds =
      static_cast<double>(state.iterations()) * static_cast<double>(frames) / format.sampleRate;
  state.counters["realtime"] = Counter(seconds, Counter::kIsRate);
  state.counters["out_per_buffer"] = Counter(static_cast<double>(out), Counter::kAvgIterations);
}

PcmFormat format(double rate, uint32_t channels, SampleType type) {
  PcmFormat f;
  f.sampleType = type;
  f.sampleRate = rate;
  f.channels = channels;
  f.interleaved = true;
  return f;
}

void BM_Converter48kMonoFloat(benchmark::State& state) {
  converterThroughput(state, format(48000, 1, SampleType::f32));
}
void BM_Converter44kStereoS16(benchmark::State& state) {
  converterThroughput(state, format(44100, 2, SampleType::s16));
}
BENCHMARK(BM_Converter48kMonoFloat)->Arg(480)->Arg(960)->Arg(2400)->Arg(4800);
BENCHMARK(BM_Converter44kStereoS16)->Arg(882);

void BM_RateCorrector(benchmark::State& state) {
  const double ratio = 1 + static_cast<double>(state.range(0)) * 1e-6;
  const auto frames = static_cast<size_t>(state.range(1));
  const std::vector<float> in = signal(16000, 1000);
  tolve::PolyphaseRateCorrector corrector(1.004);
  corrector.setRatio(ratio);
  std::vector<float> out;
  size_t next = 0;
  for (auto _ : state) {
    out.clear();
    corrector.process(in.data() + next, frames, out);
    benchmark::DoNotOptimize(out.data());
    next = (next + frames) % (in.size() - frames);
  }
  const double seconds = static_cast<double>(state.iterations()) * static_cast<double>(frames) / 16000;
  state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RateCorrector)->Args({300, 1600})->Args({300, 3200})->Args({0, 1600});

}  // namespace

BENCHMARK_MAIN();
