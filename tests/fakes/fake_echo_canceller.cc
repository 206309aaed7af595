/*
 * Subtracts the system sound from the microphone and passes the difference through a queue that
 * delays it, while the factory counts cancellers and frames under its lock. The factory must
 * outlive its cancellers, which read their sizes from it.
 */
#include "fakes/fake_echo_canceller.h"

#include <deque>

namespace tolve {

class FakeEchoCanceller : public EchoCanceller {
 public:
  // The queue starts with `delay` zeros and process adds as many samples as it removes, so the lag
  // stays constant: with frame 4 and delay 3, the first frame out is 0, 0, 0 and the first
  // difference.
  explicit FakeEchoCanceller(FakeEchoCancellerFactory& factory)
      : factory_(factory), late_(factory.delay_, 0.0f) {}

  size_t frameSize() const override { return factory_.frame_; }
  size_t delay() const override { return factory_.delay_; }

  void process(const float* system, const float* mic, float* out) override {
    for (size_t i = 0; i < factory_.frame_; ++i) late_.push_back(mic[i] - system[i]);
    for (size_t i = 0; i < factory_.frame_; ++i) {
      out[i] = late_.front();
      late_.pop_front();
    }
    std::lock_guard<std::mutex> hold(factory_.lock_);
    ++factory_.frames_;
  }

 private:
  FakeEchoCancellerFactory& factory_;
  std::deque<float> late_;  // what went in and has not come out
};

std::unique_ptr<EchoCanceller> FakeEchoCancellerFactory::make() {
  std::lock_guard<std::mutex> hold(lock_);
  ++made_;
  return std::make_unique<FakeEchoCanceller>(*this);
}

int FakeEchoCancellerFactory::made() const {
  std::lock_guard<std::mutex> hold(lock_);
  return made_;
}

size_t FakeEchoCancellerFactory::frames() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

}  // namespace tolve
