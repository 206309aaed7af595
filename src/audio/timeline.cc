#include "audio/timeline.h"

#include <algorithm>
#include <cmath>

namespace tolve {
namespace {

constexpr double kNanos = 1e9;

// The control loop (in seconds). The deviation is smoothed over kSmoothing, for
// the stamps' jitter; the source is pulled back by its smoothed deviation over
// kPull, and the rate estimate moves by what the pull keeps needing, over
// kPull * kSettle. kSettle = 4 damps the loop critically: a source whose clock
// is off by e is at most about 0.74 * e * kPull away from the clock while the
// estimate settles (1.8 ms at 300 ppm) and follows within about 2 * kPull.
constexpr double kSmoothing = 4;
constexpr double kPull = 8;
constexpr double kSettle = 4;
// A longer pause between two buffers is no evidence of a rate.
constexpr double kLongestStep = 1;

}  // namespace

Timeline::Timeline(int64_t origin, std::unique_ptr<RateCorrector> corrector)
    : origin_(origin), corrector_(std::move(corrector)) {}

double Timeline::positionOf(int64_t time) const {
  return static_cast<double>(time - origin_) * static_cast<double>(kRate) / kNanos;
}

void Timeline::place(const Stamp& stamp, std::span<const float> block, int64_t next,
                     std::vector<float>& out) {
  const bool timed = stamp.time != 0 && stamp.rate > 0 && stamp.frames >= 0;
  if (timed && stamp.restart) {
    exactNext_ = true;
    drift_ = 0;
    smoothed_ = 0;
    if (corrector_) corrector_->setRatio(1);
  }
  // Until the first stamp a source is passed on as it comes: the corrector
  // would only change its samples.
  if (timed && exactNext_) cutPending_ = 0;  // placed afresh below
  std::span<const float> samples = block;
  if (corrector_ && (placed_ || timed)) {
    corrected_.clear();
    corrector_->process(block.data(), block.size(), corrected_);
    samples = corrected_;
  }
  const size_t start = out.size();
  const auto cut = static_cast<size_t>(std::min<int64_t>(cutPending_, static_cast<int64_t>(samples.size())));
  cutPending_ -= static_cast<int64_t>(cut);
  out.insert(out.end(), samples.begin() + static_cast<ptrdiff_t>(cut), samples.end());
  if (!timed) return;

  const int64_t end =
      stamp.time + static_cast<int64_t>(std::llround(static_cast<double>(stamp.frames) * kNanos / stamp.rate));
  const double lag = stamp.converterDelay + (corrector_ ? corrector_->delay() : 0);
  // Samples still to be cut come from times already written: once they are
  // dropped, what follows this block goes where this block's end would go
  // less them.
  const auto appended = static_cast<int64_t>(out.size() - start);
  const double dev = positionOf(end) - lag - static_cast<double>(next + appended - cutPending_);
  if (exactNext_ || std::abs(dev) > static_cast<double>(kTolerance)) {
    shift(std::llround(dev), out, start);
    exactNext_ = false;
    placed_ = true;
    smoothed_ = 0;
    lastTime_ = end;
    return;
  }
  follow(dev, end);
}

void Timeline::gap(int64_t time, int64_t next, std::vector<float>& out) {
  if (time == 0) return;
  cutPending_ = 0;  // what follows a gap is placed afresh
  const int64_t silence = std::llround(positionOf(time)) - next;
  if (silence > 0) out.insert(out.end(), static_cast<size_t>(silence), 0.0f);
  exactNext_ = true;
}

void Timeline::shift(int64_t samples, std::vector<float>& out, size_t blockStart) {
  if (samples > 0) {
    const int64_t undone = std::min(samples, cutPending_);
    cutPending_ -= undone;
    samples -= undone;
    out.insert(out.begin() + static_cast<ptrdiff_t>(blockStart), static_cast<size_t>(samples), 0.0f);
    return;
  }
  const int64_t appended = static_cast<int64_t>(out.size() - blockStart);
  const int64_t cut = std::min(-samples, appended);
  out.erase(out.begin() + static_cast<ptrdiff_t>(blockStart),
            out.begin() + static_cast<ptrdiff_t>(blockStart + static_cast<size_t>(cut)));
  cutPending_ += -samples - cut;
}

void Timeline::follow(double dev, int64_t time) {
  double step = static_cast<double>(time - lastTime_) / kNanos;
  lastTime_ = time;
  if (!corrector_ || !(step > 0)) return;
  step = std::min(step, kLongestStep);
  const double behind = dev / static_cast<double>(kRate);  // seconds
  smoothed_ += (behind - smoothed_) * std::min(1.0, step / kSmoothing);
  drift_ = std::clamp(drift_ - smoothed_ * step / (kPull * kPull * kSettle), -kMaxDrift, kMaxDrift);
  const double ratio = std::clamp(1 + drift_ - smoothed_ / kPull, 1 / kMaxRatio, kMaxRatio);
  corrector_->setRatio(ratio);
}

}  // namespace tolve
