#include "platform/echo/echo_delay.h"

#include <cmath>
#include <cstdlib>

namespace tolve {

bool EchoDelay::add(const float* system, const float* mic, size_t count) {
  changed_ = false;
  for (size_t i = 0; i < count; ++i) {
    farAcc_ += std::fabs(system[i]);
    nearAcc_ += std::fabs(mic[i]);
    if (++inStep_ < kStep) continue;
    far_.push_back(farAcc_ / kStep);
    near_.push_back(nearAcc_ / kStep);
    farAcc_ = nearAcc_ = 0;
    inStep_ = 0;
    // Dropped a window at a time, not a step at a time: moving the whole
    // history down every 4 ms was a tenth of the recording's work with the
    // canceller on.
    if (far_.size() >= 2 * (kWindowSteps + kMaxLagSteps)) {
      const auto drop = static_cast<ptrdiff_t>(far_.size() - (kWindowSteps + kMaxLagSteps));
      far_.erase(far_.begin(), far_.begin() + drop);
      near_.erase(near_.begin(), near_.begin() + drop);
    }
    if (++sinceLook_ >= kEverySteps && far_.size() >= kLeastSteps + kMaxLagSteps) {
      sinceLook_ = 0;
      look();
    }
  }
  return changed_;
}

void EchoDelay::look() {
  // The microphone's last window against the system sound `lag` steps earlier;
  // the system sound's sums over each shifted window from running sums. Steps
  // before the window and its lags wait to be dropped.
  const size_t kept = kWindowSteps + kMaxLagSteps;
  const size_t offset = far_.size() > kept ? far_.size() - kept : 0;
  const size_t start = offset + kMaxLagSteps;
  const size_t n = near_.size() - start;
  double nearMean = 0;
  for (size_t t = start; t < near_.size(); ++t) nearMean += near_[t];
  nearMean /= static_cast<double>(n);
  double nearVar = 0;
  for (size_t t = start; t < near_.size(); ++t) nearVar += (near_[t] - nearMean) * (near_[t] - nearMean);
  if (nearVar <= 0) return;
  sums_.assign(far_.size() + 1, 0);
  squares_.assign(far_.size() + 1, 0);
  for (size_t t = 0; t < far_.size(); ++t) {
    sums_[t + 1] = sums_[t] + far_[t];
    squares_[t + 1] = squares_[t] + double(far_[t]) * far_[t];
  }
  double best = 0;
  size_t bestLag = 0;
  for (size_t lag = 0; lag <= kMaxLagSteps; ++lag) {
    const size_t from = start - lag, to = near_.size() - lag;
    const double sum = sums_[to] - sums_[from];
    const double farVar = squares_[to] - squares_[from] - sum * sum / static_cast<double>(n);
    if (farVar <= 1e-12) continue;
    // Σ (f − mean f)(m − mean m) = Σ f (m − mean m), as Σ (m − mean m) = 0.
    double dot = 0;
    for (size_t t = 0; t < n; ++t) dot += double(far_[from + t]) * (near_[start + t] - nearMean);
    const double c = dot / std::sqrt(farVar * nearVar);
    if (c > best) best = c, bestLag = lag;
  }
  const int found = best >= kConfidence ? static_cast<int>(bestLag * kStepMs) : -1;
  const bool confirmed = found >= 0 && candidate_ >= 0 && std::abs(found - candidate_) <= kAgreeMs;
  candidate_ = found;
  if (!confirmed || (delayMs_ >= 0 && std::abs(found - delayMs_) < 25)) return;
  delayMs_ = found;
  changed_ = true;
}

}  // namespace tolve
