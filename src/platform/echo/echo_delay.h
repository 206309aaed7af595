#pragma once

#include <cstddef>
#include <vector>

namespace tolve {

// Finds how far the microphone's echo lags the system sound, from the two
// signals' loudness envelopes (1 ms steps): a correlation that reverberation,
// the speakers' colouring and the canceller's own work do not mislead, cheap
// enough to run every half second (about 1 ms of CPU per second of audio).
// Not thread-safe.
class EchoDelay {
 public:
  static constexpr size_t kStep = 16;          // samples per envelope step (1 ms at 16 kHz)
  static constexpr size_t kMaxLagMs = 400;     // the longest echo delay looked for
  static constexpr size_t kWindowMs = 2000;    // compared at each look
  static constexpr size_t kLeastMs = 600;      // the shortest window it looks at
  static constexpr size_t kEveryMs = 500;      // how often it looks
  // A finding needs this correlation, at the same delay (within kAgreeMs) in two
  // looks running: two voices that happen to rise and fall together for a
  // moment do not make one.
  static constexpr double kConfidence = 0.7;
  static constexpr int kAgreeMs = 4;

  // Takes `count` samples of both signals. Returns true when it found, with
  // confidence, a delay other than the one it gave before.
  bool add(const float* system, const float* mic, size_t count);

  // The delay found last, in ms; -1 before the first finding.
  int delayMs() const { return delayMs_; }

 private:
  void look();

  std::vector<float> far_, near_;  // envelopes, the newest last; at most window + max lag
  float farAcc_ = 0, nearAcc_ = 0;
  size_t inStep_ = 0;   // samples summed into the current step
  size_t sinceLook_ = 0;  // steps since the last look
  int delayMs_ = -1;
  int candidate_ = -1;  // the last look's delay, not yet confirmed
  bool changed_ = false;
};

}  // namespace tolve
