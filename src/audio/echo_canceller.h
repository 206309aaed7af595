#pragma once

#include <cstddef>
#include <memory>

namespace tolve {

// Removes from the microphone the echo of what the speakers played: the system
// sound is the far-end reference. Works on fixed frames of 16,000 Hz mono float
// in [-1, 1], far end and microphone of one frame covering the same moments.
// Not thread-safe: the mixer uses it under its own lock.
class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;

  // Samples in one frame.
  virtual size_t frameSize() const = 0;

  // How many samples later than the microphone the cleaned microphone comes out:
  // a sample handed over at input position p comes out at output position
  // p + delay(). Fixed for the canceller's life.
  virtual size_t delay() const = 0;

  // One frame: `system` (far end), `mic`, and the cleaned microphone into `out`,
  // each frameSize() samples. `out` may be `mic`.
  virtual void process(const float* system, const float* mic, float* out) = 0;
};

// Builds echo cancellers. Thread-safe.
class EchoCancellerFactory {
 public:
  virtual ~EchoCancellerFactory() = default;

  // A fresh canceller, or null when the platform has none (the microphone is
  // then recorded as it is).
  virtual std::unique_ptr<EchoCanceller> make() = 0;
};

}  // namespace tolve
