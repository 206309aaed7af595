#include "platform/soxr/soxr_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "audio/converter.h"

namespace tolve {
namespace {

constexpr double kPi = std::numbers::pi;

PcmFormat format(double rate, uint32_t channels = 1, SampleType type = SampleType::f32,
                 bool interleaved = true) {
  PcmFormat f;
  f.sampleType = type;
  f.sampleRate = rate;
  f.channels = channels;
  f.interleaved = interleaved;
  return f;
}

// The type of `value` decides how many bytes are written, so the caller's cast has to match the
// sample size used for `at`. Copying bytes also avoids writing a wider type through a byte
// pointer.
template <typename T>
void store(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Frames [first, first + frames) of a sine of `hz`; channel c carries gains[c] × it.
SampleBuffer sine(const PcmFormat& f, const std::vector<double>& gains, double hz,
                  size_t first, size_t frames) {
  const size_t size = sampleSize(f.sampleType);
  SampleBuffer b;
  b.format = f;
  b.frames = static_cast<int64_t>(frames);
  b.bytes.resize(frames * f.channels * size);
  for (size_t i = 0; i < frames; ++i) {
    // The phase comes from the absolute frame number, so consecutive blocks join without a jump: a
    // block with first = 1024 starts exactly where frames 0 to 1023 stopped.
    const double x = std::sin(2 * kPi * hz * static_cast<double>(first + i) / f.sampleRate);
    for (size_t c = 0; c < f.channels; ++c) {
      const double v = gains[c] * x;
      // Planar data holds one channel's whole run after another. With 2 channels and 1024 frames,
      // frame 3 of channel 1 is sample 3 * 2 + 1 = 7 interleaved, but 1 * 1024 + 3 = 1027 planar.
      const size_t index = f.interleaved ? i * f.channels + c : c * frames + i;
      uint8_t* at = b.bytes.data() + index * size;
      switch (f.sampleType) {
        // Scaling by 32767 rather than 32768 keeps a full-scale 1.0 inside int16_t.
        case SampleType::s16: store(at, static_cast<int16_t>(std::lround(v * 32767))); break;
        case SampleType::s32: store(at, static_cast<int32_t>(std::lround(v * 2147483647.0))); break;
        case SampleType::f32: store(at, static_cast<float>(v)); break;
        case SampleType::f64: store(at, v); break;
      }
    }
  }
  return b;
}

// One second of the sine through a Converter on soxr, in blocks of `block` frames.
std::vector<float> convertSine(const PcmFormat& f, const std::vector<double>& gains,
                               double hz = 1000, size_t block = 1024) {
  SoxrConverterFactory factory;
  // One converter takes all the blocks; a new one for each block would start up again each time
  // and break the sine at the seams.
  Converter converter(factory);
  std::vector<float> out;
  const auto total = static_cast<size_t>(f.sampleRate);
  for (size_t first = 0; first < total; first += block) {
    // The last block is cut to what remains: 48000 frames in blocks of 1024 make 46 full blocks
    // and one of 896.
    const std::vector<float> part =
        converter.convert(sine(f, gains, hz, first, std::min(block, total - first)));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

struct Measure {
  double amplitude;  // of the component at `hz`
  double residual;   // RMS of what is left once that component is taken out
  double frequency;  // from the first and last rising zero crossing
};

// Measures 0.5 s of 16 kHz output after the first 0.1 s (the resampler's start-up).
Measure measure(const std::vector<float>& out, double hz = 1000) {
  const size_t skip = 1600;
  // 8000 samples at 16 kHz hold a whole number of periods of any even frequency (1000 Hz gives
  // 500), which keeps the sine and cosine sums below independent of each other. An odd frequency
  // would leave half a period over and blur the result.
  const size_t n = 8000;
  EXPECT_GE(out.size(), skip + n);
  // EXPECT_GE does not stop the function, so this return keeps the loops from reading past the
  // end.
  if (out.size() < skip + n) return {0, 0, 0};
  // Correlating with both cosine and sine makes the amplitude independent of the resampler's
  // delay. For a sine of 0.5 the two sums combine to 0.5 * 8000 / 2 = 2000, and 2 * 2000 / 8000
  // gives back 0.5.
  double re = 0;
  double im = 0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * kPi * hz * static_cast<double>(i) / 16000;
    re += out[skip + i] * std::cos(phase);
    im += out[skip + i] * std::sin(phase);
  }
  double residual = 0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * kPi * hz * static_cast<double>(i) / 16000;
    const double fit = (2 * re * std::cos(phase) + 2 * im * std::sin(phase)) / n;
    residual += (out[skip + i] - fit) * (out[skip + i] - fit);
  }
  double firstRise = -1;
  double lastRise = -1;
  int rises = 0;
  for (size_t i = skip + 1; i < skip + n; ++i) {
    // Zero counts as below, so a sample of exactly 0 gives one crossing, not two, and the divisor
    // in the next line cannot be 0.
    if (out[i - 1] <= 0 && out[i] > 0) {
      // Linear interpolation between the two samples: -0.1 followed by 0.3 crosses a quarter of a
      // sample after the first.
      const double t = static_cast<double>(i - 1) + out[i - 1] / (out[i - 1] - out[i]);
      if (firstRise < 0) firstRise = t;
      lastRise = t;
      ++rises;
    }
  }
  // N rises span N - 1 periods: 499 periods over 7984 samples give 499 * 16000 / 7984 = 1000 Hz.
  // With fewer than two rises there is no span to divide by, so the result is 0.
  const double frequency = rises > 1 ? (rises - 1) * 16000 / (lastRise - firstRise) : 0;
  return {2 * std::hypot(re, im) / n, std::sqrt(residual / n), frequency};
}

TEST(SoxrConverter, SineKeepsFrequencyAndAmplitudeInEveryFormat) {
  struct Layout {
    // One gain per channel; the length of the list sets the channel count. Unequal gains tell
    // averaging from picking or summing: {0.8, 0.0} must give 0.4, where the first channel alone
    // or the sum would give 0.8.
    std::vector<double> gains;
    double amplitude;  // expected after averaging the channels
  } layouts[] = {
      {{0.5}, 0.5},
      {{0.8, 0.0}, 0.4},
      {{0.2, 0.4, 0.6}, 0.4},
  };
  for (SampleType type : {SampleType::s16, SampleType::s32, SampleType::f32, SampleType::f64}) {
    for (bool interleaved : {true, false}) {
      for (const Layout& layout : layouts) {
        const auto channels = static_cast<uint32_t>(layout.gains.size());
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << ", "
                                        << channels << " channels, interleaved " << interleaved);
        const PcmFormat f = format(48000, channels, type, interleaved);
        const Measure m = measure(convertSine(f, layout.gains));
        EXPECT_NEAR(m.frequency, 1000, 0.5);
        EXPECT_NEAR(m.amplitude, layout.amplitude, 0.01 * layout.amplitude);
        EXPECT_LT(m.residual, 1e-3);
      }
    }
  }
}

TEST(SoxrConverter, OtherInputRates) {
  for (double rate : {8000.0, 16000.0, 22050.0, 44100.0, 96000.0}) {
    SCOPED_TRACE(rate);
    // 441 frames do not divide 8000 or 16000, so those rates also end on a short block.
    const Measure m = measure(convertSine(format(rate), {0.5}, 1000, 441));
    EXPECT_NEAR(m.frequency, 1000, 0.5);
    EXPECT_NEAR(m.amplitude, 0.5, 0.005);
    EXPECT_LT(m.residual, 1e-3);
  }
}

// Speech at 16 kHz: flat to 7 kHz, and what lies above 8 kHz at 48 kHz (which
// would fold back into the band) rejected below what a 16-bit sample holds.
TEST(SoxrConverter, FlatTo7kHzAndAliasesBelow16Bits) {
  for (double hz : {300.0, 3400.0, 6000.0, 7000.0}) {
    SCOPED_TRACE(hz);
    EXPECT_NEAR(measure(convertSine(format(48000), {0.5}, hz, 960), hz).amplitude, 0.5, 0.005);
  }
  const double bit16 = 1.0 / 32768;
  for (double hz : {8500.0, 9000.0, 12000.0, 17000.0, 23000.0}) {
    // Folds the tone into 0 to 8000 Hz: 8500 gives 16000 - 8500 = 7500, while 17000 leaves 1000
    // after fmod, whose mirror 15000 is too high, so 1000 is taken.
    const double alias = 16000 - std::fmod(hz, 16000) < 8000 ? 16000 - std::fmod(hz, 16000)
                                                              : std::fmod(hz, 16000);
    SCOPED_TRACE(testing::Message() << hz << " Hz folds to " << alias << " Hz");
    const std::vector<float> out = convertSine(format(48000), {0.5}, hz, 960);
    EXPECT_LT(measure(out, alias).amplitude, bit16);
  }
}

// The resampler's first output comes once it has a block's worth of sound: the
// longer it waits, the later a recording's first samples reach the file.
TEST(SoxrConverter, FirstOutputAfterAtMost20msOfSound) {
  SoxrConverterFactory factory;
  Converter converter(factory);
  size_t fed = 0;
  // The block that brings the first output is not added to `fed`, hence the + 48 in the check. If
  // nothing ever comes out, the loop ends at one second and the check fails.
  while (fed < 48000 && converter.convert(sine(format(48000), {0.5}, 1000, fed, 48)).empty()) {
    fed += 48;
  }
  EXPECT_LE(fed + 48, 960u);
}

TEST(SoxrConverter, StereoIsAveragedNotPicked) {
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved);
    // Opposite channels cancel: taking either one alone would give a full sine.
    const std::vector<float> out =
        convertSine(format(48000, 2, SampleType::s16, interleaved), {0.5, -0.5});
    // Without this check an empty output would pass the loop below.
    ASSERT_GT(out.size(), 15000u);
    for (float v : out) ASSERT_EQ(v, 0.0f);
  }
}

TEST(SoxrConverter, BlocksComeOutAtAboutAThird) {
  SoxrConverterFactory factory;
  Converter converter(factory);
  size_t total = 0;
  const size_t blocks = 200;
  for (size_t i = 0; i < blocks; ++i) {
    const size_t n = converter.convert(sine(format(48000), {0.5}, 1000, i * 1024, 1024)).size();
    // 1024 / 3 is about 341 frames; the limit leaves room for a call that also releases frames
    // held back earlier.
    EXPECT_LE(n, 373u);
    total += n;
  }
  // Everything but what the resampler holds back (well under 0.1 s) came out.
  EXPECT_GT(total, blocks * 1024 / 3 - 1600);
  EXPECT_LE(total, blocks * 1024 / 3 + 1);
}

TEST(SoxrConverter, InputBeyondTheOutputRoomIsKeptForLaterCalls) {
  SoxrConverterFactory factory;
  const SampleBuffer input = sine(format(48000), {0.5}, 1000, 0, 48000);

  // The reference run: 20000 samples of room exceed the 16000 that one second can give, so this
  // call is not limited by its buffer.
  auto roomy = factory.make(format(48000));
  std::vector<float> all(20000);
  all.resize(roomy->convert(input.bytes.data(), 48000, all.data(), all.size()));
  ASSERT_GT(all.size(), 15000u);

  auto tight = factory.make(format(48000));
  std::vector<float> pieces;
  float room[50];
  // The whole input goes in at once with room for only 50 samples. convert fills `room` before
  // insert reads it, because arguments are evaluated before the call.
  pieces.insert(pieces.end(), room, room + tight->convert(input.bytes.data(), 48000, room, 50));
  // These calls bring no new input and can only hand out what was kept. The call limit ends the
  // loop if the converter stops giving samples.
  for (int call = 0; call < 1000 && pieces.size() < all.size(); ++call) {
    pieces.insert(pieces.end(), room, room + tight->convert(input.bytes.data(), 0, room, 50));
  }
  ASSERT_GE(pieces.size(), all.size());
  pieces.resize(all.size());
  // Exact equality: the size of the output room may change how samples are split over calls, but
  // not their values.
  EXPECT_EQ(pieces, all);
}

TEST(SoxrConverter, RefusesWhatItCannotConvert) {
  const double inf = std::numeric_limits<double>::infinity();
  const PcmFormat refused[] = {
      format(0),
      format(-48000),
      format(inf),
      format(-inf),
      format(std::numeric_limits<double>::quiet_NaN()),
      format(1e20),
      format(48000, 0),
      format(48000, 1, static_cast<SampleType>(7)),
  };
  SoxrConverterFactory factory;
  for (const PcmFormat& f : refused) {
    SCOPED_TRACE(testing::Message() << f.sampleRate << " Hz, " << f.channels << " channels");
    EXPECT_EQ(factory.make(f), nullptr);
  }
  // Formats that must be accepted, among them eight planar channels and a rate of 1e9, so that the
  // checks behind the refusals above do not grow too strict.
  for (const PcmFormat& f : {format(8000), format(48000, 8, SampleType::s16, false),
                             format(192000, 2, SampleType::f64), format(1e9)}) {
    SCOPED_TRACE(f.sampleRate);
    EXPECT_NE(factory.make(f), nullptr);
  }
}

// The timeline places a block's end at its input's end less delay(): that
// holds only if the output keeps the input's timing and delay() counts exactly
// what is inside.
TEST(SoxrConverter, OutputKeepsTheInputsTimingAndDelayCountsWhatIsInside) {
  SoxrConverterFactory factory;
  Converter converter(factory);
  std::vector<float> out;
  for (int block = 0; block < 20; ++block) {
    SampleBuffer b = sine(format(48000), {0.0}, 1000, 0, 4800);
    if (block == 2) store(b.bytes.data(), 1.0f);  // an impulse at 0.2 s
    converter.convert(b, out);
    EXPECT_NEAR(static_cast<double>(out.size()) + converter.delay(), (block + 1) * 1600.0, 0.01);
    EXPECT_LT(converter.delay(), 320);
  }
  size_t peak = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::abs(out[i]) > std::abs(out[peak])) peak = i;
  }
  EXPECT_NEAR(static_cast<double>(peak), 3200, 1);
}

TEST(SoxrRateCorrector, ResamplesByTheRatioItIsGivenAndKeepsTheSound) {
  SoxrConverterFactory factory;
  for (double ratio : {1.0, 1.001, 1 / 1.001, 1.004}) {
    SCOPED_TRACE(ratio);
    std::unique_ptr<RateCorrector> corrector = factory.makeRateCorrector(1.004);
    ASSERT_TRUE(corrector);
    corrector->setRatio(ratio);
    // Ten seconds of a 1 kHz sine at 16 kHz, in buffers of 0.1 s.
    std::vector<float> out;
    const size_t total = 160000;
    for (size_t first = 0; first < total; first += 1600) {
      std::vector<float> in(1600);
      for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 1000 * static_cast<double>(first + i) / 16000));
      }
      corrector->process(in.data(), in.size(), out);
    }
    // What came out and what is still inside make the input's length over the
    // ratio (and the output keeps the input's timing: the converter's test above).
    EXPECT_NEAR(static_cast<double>(out.size()) + corrector->delay(), total / ratio, 1);
    EXPECT_LT(corrector->delay(), 320);  // 20 ms
    const Measure m = measure(out, 1000 * ratio);
    EXPECT_NEAR(m.amplitude, 0.5, 0.005);
    EXPECT_NEAR(m.frequency, 1000 * ratio, 0.5);
    EXPECT_LT(m.residual, 0.001);
  }
  EXPECT_FALSE(factory.makeRateCorrector(0.5));
}

}  // namespace
}  // namespace tolve
