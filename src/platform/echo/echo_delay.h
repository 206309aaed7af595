#pragma once

#include <cstddef>
#include <vector>

namespace tolve {

// Finds how far the microphone's echo lags the system sound, from the two
// signals' loudness envelopes in 4 ms steps: a correlation that reverberation,
// the speakers' colouring and the canceller's own work do not mislead, and
// cheap (a look every half second costs about 50,000 multiply-adds). Precise to
// a step, which is all the canceller needs: its own search does the rest.
// Not thread-safe.
class EchoDelay {
 public:
  static constexpr size_t kStep = 64;   // samples per envelope step (4 ms at 16 kHz)
  static constexpr size_t kStepMs = 4;
  static constexpr size_t kMaxLagSteps = 100;  // the longest echo delay looked for: 400 ms
  static constexpr size_t kWindowSteps = 500;  // compared at each look: 2 s
  static constexpr size_t kLeastSteps = 150;   // the shortest window it looks at: 0.6 s
  static constexpr size_t kEverySteps = 125;   // how often it looks: every 0.5 s
  // A finding needs this correlation, at about the same delay (within
  // kAgreeMs) in two looks running: two voices that happen to rise and fall
  // together for a moment do not make one. Not closer: on a 190 ms path the
  // peak went from 180 to 200 ms and back from look to look, and the delay was
  // confirmed only after 3 s; the canceller's own search covers the rest.
  static constexpr double kConfidence = 0.7;
  static constexpr int kAgreeMs = 24;

  // Takes `count` samples of both signals. Returns true when it found, with
  // confidence, a delay other than the one it gave before.
  bool add(const float* system, const float* mic, size_t count);

  // The delay found last, in ms; -1 before the first finding.
  int delayMs() const { return delayMs_; }

 private:
  void look();

  std::vector<float> far_, near_;  // envelopes, the newest last; under twice window + max lag
  float farAcc_ = 0, nearAcc_ = 0;
  size_t inStep_ = 0;     // samples summed into the current step
  size_t sinceLook_ = 0;  // steps since the last look
  int delayMs_ = -1;
  int candidate_ = -1;  // the last look's delay, not yet confirmed
  bool changed_ = false;
  std::vector<double> sums_, squares_;  // running sums of far_ for one look
};

}  // namespace tolve
