#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "audio/echo_canceller.h"

namespace tolve {

// An echo canceller whose output is the microphone less the system sound, sample
// by sample, `delay` samples late, so a test sees both where the mixer lines
// its output up and that the canceller saw the two sources paired. Every
// canceller it makes counts its frames in the factory. Thread-safe factory; each
// canceller is used by one thread at a time.
class FakeEchoCancellerFactory : public EchoCancellerFactory {
 public:
  FakeEchoCancellerFactory(size_t frame = 4, size_t delay = 3) : frame_(frame), delay_(delay) {}

  std::unique_ptr<EchoCanceller> make() override;

  int made() const;
  size_t frames() const;  // processed by all cancellers made

 private:
  friend class FakeEchoCanceller;
  const size_t frame_;
  const size_t delay_;
  mutable std::mutex lock_;
  int made_ = 0;        // guarded by lock_
  size_t frames_ = 0;   // guarded by lock_
};

}  // namespace tolve
