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
    if (far_.size() > kWindowMs + kMaxLagMs) {
      far_.erase(far_.begin());
      near_.erase(near_.begin());
    }
    if (++sinceLook_ >= kEveryMs && far_.size() >= kLeastMs + kMaxLagMs) {
      sinceLook_ = 0;
      look();
    }
  }
  return changed_;
}

void EchoDelay::look() {
  // The microphone's last window against the system sound `lag` steps earlier.
  const size_t start = kMaxLagMs;
  const auto window = static_cast<double>(near_.size() - start);
  double nearMean = 0;
  for (size_t t = start; t < near_.size(); ++t) nearMean += near_[t];
  nearMean /= window;
  double nearVar = 0;
  for (size_t t = start; t < near_.size(); ++t) nearVar += (near_[t] - nearMean) * (near_[t] - nearMean);
  if (nearVar <= 0) return;
  double best = 0;
  size_t bestLag = 0;
  for (size_t lag = 0; lag <= kMaxLagMs; ++lag) {
    double farMean = 0;
    for (size_t t = start; t < near_.size(); ++t) farMean += far_[t - lag];
    farMean /= window;
    double dot = 0, farVar = 0;
    for (size_t t = start; t < near_.size(); ++t) {
      const double f = far_[t - lag] - farMean;
      dot += f * (near_[t] - nearMean);
      farVar += f * f;
    }
    if (farVar <= 0) continue;
    const double c = dot / std::sqrt(farVar * nearVar);
    if (c > best) best = c, bestLag = lag;
  }
  const int found = best >= kConfidence ? static_cast<int>(bestLag) : -1;
  const bool confirmed = found >= 0 && candidate_ >= 0 && std::abs(found - candidate_) <= kAgreeMs;
  candidate_ = found;
  if (!confirmed || (delayMs_ >= 0 && std::abs(found - delayMs_) < 25)) return;
  delayMs_ = found;
  changed_ = true;
}

}  // namespace tolve
