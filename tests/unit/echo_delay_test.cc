#include "platform/echo/echo_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace tolve {
namespace {

// Speech-like sound: noise whose loudness comes and goes a few times a second.
std::vector<float> syllables(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0, 0.2f);
  std::uniform_real_distribution<float> loudness(0, 1);
  std::vector<float> out(n);
  float level = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 2400 == 0) level = loudness(random) < 0.4f ? 0.0f : loudness(random);
    out[i] = level * noise(random);
  }
  return out;
}

// The microphone: the system sound `delayMs` later at `gain`, and `local`.
std::vector<float> microphone(const std::vector<float>& system, int delayMs, float gain,
                              const std::vector<float>& local) {
  std::vector<float> mic = local;
  const size_t delay = static_cast<size_t>(delayMs) * 16;
  for (size_t i = delay; i < mic.size(); ++i) mic[i] += gain * system[i - delay];
  return mic;
}

// Feeds both in 10 ms frames; every delay it reports, in order.
std::vector<int> findings(EchoDelay& finder, const std::vector<float>& system,
                          const std::vector<float>& mic) {
  std::vector<int> found;
  for (size_t at = 0; at + 160 <= system.size(); at += 160) {
    if (finder.add(system.data() + at, mic.data() + at, 160)) found.push_back(finder.delayMs());
  }
  return found;
}

TEST(EchoDelayTest, FindsTheEchosDelayOnceAndAgainWhenItMoves) {
  const size_t n = 16000 * 6;
  const std::vector<float> system = syllables(n, 1);
  const std::vector<float> silence(n, 0.0f);
  struct Case {
    int delayMs;
    float gain;
  } cases[] = {{12, 0.5f}, {74, 0.3f}, {168, 0.5f}, {250, 0.1f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delayMs);
    EchoDelay finder;
    EXPECT_EQ(finder.delayMs(), -1);
    const std::vector<int> found = findings(finder, system, microphone(system, c.delayMs, c.gain, silence));
    ASSERT_EQ(found.size(), 1u) << "a steady delay is reported once";
    EXPECT_NEAR(found[0], c.delayMs, 4);
  }

  // A device switch: the same finder, a new path.
  EchoDelay finder;
  findings(finder, system, microphone(system, 60, 0.5f, silence));
  const std::vector<int> moved = findings(finder, system, microphone(system, 180, 0.5f, silence));
  ASSERT_FALSE(moved.empty());
  EXPECT_NEAR(moved.back(), 180, 4);
}

TEST(EchoDelayTest, ReportsNothingWithoutAnEcho) {
  const size_t n = 16000 * 6;
  const std::vector<float> system = syllables(n, 1);
  const std::vector<float> local = syllables(n, 2);  // another voice, no echo
  EchoDelay finder;
  EXPECT_TRUE(findings(finder, system, local).empty());
  EXPECT_TRUE(findings(finder, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)).empty());
  EXPECT_EQ(finder.delayMs(), -1);
}

}  // namespace
}  // namespace tolve
