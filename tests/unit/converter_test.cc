/*
 * Drives Converter against a fake platform factory that records the formats it is asked to build
 * and the calls its converters receive. By default a fake converter writes four samples per call,
 * each holding the number of frames that converter has taken in so far. The sample values
 * therefore show whether state was kept or lost, while the build list and the converter numbers
 * show when a converter was replaced.
 */
#include "audio/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/fake_platform_converter.h"

namespace tolve {
namespace {

PcmFormat format(double rate, uint32_t channels = 1, SampleType type = SampleType::f32,
                 bool interleaved = true) {
  PcmFormat f;
  f.sampleType = type;
  f.sampleRate = rate;
  f.channels = channels;
  f.interleaved = interleaved;
  return f;
}

// `frames` frames of `f`, every byte numbered so the hand-over can be checked.
SampleBuffer buffer(const PcmFormat& f, int64_t frames) {
  SampleBuffer b;
  b.format = f;
  b.frames = frames;
  // The count is cast to an unsigned size, so `frames` must not be negative here; a test that
  // needs a negative count sets it on the finished buffer.
  b.bytes.resize(static_cast<size_t>(frames) * f.channels * sampleSize(f.sampleType));
  for (size_t i = 0; i < b.bytes.size(); ++i) b.bytes[i] = static_cast<uint8_t>(i * 7);
  return b;
}

SampleBuffer withoutFormat(int64_t frames) {
  SampleBuffer b = buffer(format(48000), frames);
  b.format.reset();
  return b;
}

class ConverterTest : public ::testing::Test {
 protected:
  // Declared before the converter, which is constructed from it and destroyed first.
  FakePlatformConverterFactory factory;
  Converter converter{factory};

  // The number of the converter behind each call, in call order: {0, 0, 1} means two calls on the
  // first one built and one on the second.
  std::vector<int> convertersRun() const {
    std::vector<int> run;
    for (const auto& call : factory.calls) run.push_back(call.converter);
    return run;
  }
};

// The expected capacity is frames times 16000 over the rate, cut to an integer, plus 32. For 1024
// frames at 44100 that is 371.5, so 371 + 32 = 403; one frame at 1e9 comes to 0 + 32.
TEST_F(ConverterTest, OutputCapacity) {
  struct Case {
    int64_t frames;
    double rate;
    size_t capacity;
  } cases[] = {
      {1024, 48000, 373}, {480, 48000, 192},  {1024, 44100, 403},       {1, 16000, 33},
      {1024, 16000, 1056}, {3, 7, 6889},       {1, 1e9, 32},             {1000, 8000, 2032},
      {4096, 48000.5, 1397}, {160000, 16000, 160032},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate);
    FakePlatformConverterFactory fresh;
    Converter conv(fresh);
    const SampleBuffer b = buffer(format(c.rate), c.frames);
    EXPECT_EQ(conv.convert(b).size(), 4u);
    ASSERT_EQ(fresh.calls.size(), 1u);
    EXPECT_EQ(fresh.calls[0].frames, static_cast<size_t>(c.frames));
    EXPECT_EQ(fresh.calls[0].capacity, c.capacity);
    EXPECT_EQ(fresh.calls[0].input, b.bytes);
  }
}

TEST_F(ConverterTest, SizesOutsideThe32BitRangeGiveEmptyBlocks) {
  // The capacity case asks for 1000 * 16000 / 0.001 = 1.6e10 samples, above the uint32 limit of
  // about 4.29e9.
  struct Case {
    const char* name;
    double rate;
    int64_t frames;
  } cases[] = {
      {"rate zero", 0, 100},
      {"negative rate", -48000, 100},
      {"NaN rate", std::numeric_limits<double>::quiet_NaN(), 100},
      {"capacity past uint32", 1e-3, 1000},
      {"negative frame count", 48000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatformConverterFactory fresh;
    Converter conv(fresh);
    SampleBuffer b = buffer(format(c.rate), std::max<int64_t>(c.frames, 0));
    // Set after the buffer is made, so that the -1 reaches convert without first being used as a
    // byte size.
    b.frames = c.frames;
    EXPECT_TRUE(conv.convert(b).empty());
    EXPECT_TRUE(fresh.calls.empty());
  }

  // More frames than int32 holds, without the memory they would take.
  SampleBuffer huge = buffer(format(48000), 16);
  huge.frames = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  EXPECT_TRUE(converter.convert(huge).empty());
  EXPECT_TRUE(factory.calls.empty());
}

TEST_F(ConverterTest, ShortPcmDataGivesAnEmptyBlock) {
  SampleBuffer b = buffer(format(48000, 2), 100);
  // One byte short of 100 whole frames. The build count below shows that the converter is made
  // before the data is found too short to run it.
  b.bytes.resize(b.bytes.size() - 1);
  EXPECT_TRUE(converter.convert(b).empty());
  EXPECT_TRUE(factory.calls.empty());
  EXPECT_EQ(factory.builds.size(), 1u);
}

TEST_F(ConverterTest, SameFormatReusesTheConverterAndItsState) {
  const PcmFormat f = format(48000);
  EXPECT_EQ(converter.convert(buffer(f, 1024)), std::vector<float>(4, 1024.0f));
  // 1024 + 480 = 1504: the second call went to the converter that had already counted the first
  // buffer.
  EXPECT_EQ(converter.convert(buffer(f, 480)), std::vector<float>(4, 1504.0f));
  EXPECT_EQ(factory.builds, std::vector<PcmFormat>{f});
  EXPECT_EQ(convertersRun(), (std::vector<int>{0, 0}));
}

TEST_F(ConverterTest, FormatChangeReplacesTheConverter) {
  const PcmFormat a = format(48000);
  const PcmFormat b = format(44100);
  const PcmFormat c = format(48000, 2);
  const PcmFormat d = format(48000, 1, SampleType::s16);
  const PcmFormat e = format(48000, 1, SampleType::f32, false);
  // c, d and e each differ from a in one property: channels, sample type and interleaving. Going
  // back to a after b builds again, since only the current converter is kept.
  for (const PcmFormat& f : {a, a, b, a, c, d, e, e}) converter.convert(buffer(f, 100));
  EXPECT_EQ(factory.builds, (std::vector<PcmFormat>{a, b, a, c, d, e}));
  EXPECT_EQ(convertersRun(), (std::vector<int>{0, 0, 1, 2, 3, 4, 5, 5}));
  // Switching back starts from a fresh converter: nothing held from the first one.
  EXPECT_EQ(converter.convert(buffer(e, 1)), std::vector<float>(4, 201.0f));
}

// The refusal is remembered with its format. Neither an empty buffer of that format nor a buffer
// without one clears it, so the five calls ask the factory once; after a good format has come
// between, the bad one is asked for again.
TEST_F(ConverterTest, RefusedFormatIsNotRetriedUntilTheFormatChanges) {
  const PcmFormat bad = format(48000, 3);
  const PcmFormat good = format(48000);
  factory.refuse = {bad};
  EXPECT_TRUE(converter.convert(buffer(bad, 100)).empty());
  EXPECT_TRUE(converter.convert(buffer(bad, 100)).empty());
  EXPECT_TRUE(converter.convert(buffer(bad, 0)).empty());
  EXPECT_TRUE(converter.convert(withoutFormat(100)).empty());
  EXPECT_TRUE(converter.convert(buffer(bad, 100)).empty());
  EXPECT_EQ(factory.builds, std::vector<PcmFormat>{bad});
  EXPECT_TRUE(factory.calls.empty());

  EXPECT_EQ(converter.convert(buffer(good, 100)).size(), 4u);
  EXPECT_TRUE(converter.convert(buffer(bad, 100)).empty());
  EXPECT_EQ(factory.builds, (std::vector<PcmFormat>{bad, good, bad}));
}

// NaN compares unequal to itself, so a plain comparison of rates would build a new converter for
// each of the three buffers.
TEST_F(ConverterTest, NaNRateCountsAsTheSameFormat) {
  const PcmFormat nan = format(std::numeric_limits<double>::quiet_NaN());
  // The fake accepts it, but its capacity is not a number, so it never runs.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(converter.convert(buffer(nan, 10)).empty());
  EXPECT_EQ(factory.builds.size(), 1u);
  EXPECT_TRUE(factory.calls.empty());
}

TEST_F(ConverterTest, ZeroFramesStillSwitchTheFormat) {
  const PcmFormat a = format(48000);
  const PcmFormat b = format(44100);
  EXPECT_TRUE(converter.convert(buffer(a, 0)).empty());
  EXPECT_EQ(factory.builds, std::vector<PcmFormat>{a});
  EXPECT_EQ(converter.convert(buffer(a, 10)).size(), 4u);  // built by the empty buffer
  EXPECT_TRUE(converter.convert(buffer(b, 0)).empty());
  // 10 and not 20: the converter for b has not seen the ten frames that went to a.
  EXPECT_EQ(converter.convert(buffer(b, 10)), std::vector<float>(4, 10.0f));
  EXPECT_EQ(factory.builds, (std::vector<PcmFormat>{a, b}));
  EXPECT_EQ(convertersRun(), (std::vector<int>{0, 1}));
}

TEST_F(ConverterTest, BufferWithoutFormatChangesNothing) {
  EXPECT_TRUE(converter.convert(withoutFormat(100)).empty());
  EXPECT_TRUE(factory.builds.empty());

  const PcmFormat f = format(48000);
  converter.convert(buffer(f, 100));
  EXPECT_TRUE(converter.convert(withoutFormat(100)).empty());
  // 100 + 100 = 200: the buffer without a format added no frames and did not cost the converter
  // its state.
  EXPECT_EQ(converter.convert(buffer(f, 100)), std::vector<float>(4, 200.0f));
  EXPECT_EQ(factory.builds.size(), 1u);
  EXPECT_EQ(convertersRun(), (std::vector<int>{0, 0}));
}

TEST_F(ConverterTest, ReturnsWhatTheConverterWrote) {
  const PcmFormat f = format(48000);
  factory.samplesPerCall = 0;
  EXPECT_TRUE(converter.convert(buffer(f, 1024)).empty());
  factory.samplesPerCall = 1000;  // more than the room it is given
  // The room is 341 + 32 = 373 samples, which caps the output. The value is 2048 because the call
  // that wrote nothing still took in its 1024 frames.
  EXPECT_EQ(converter.convert(buffer(f, 1024)), std::vector<float>(373, 2048.0f));
}

}  // namespace
}  // namespace tolve
