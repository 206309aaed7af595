/*
 * Sorts its own copy; an even count yields the upper middle value.
 */
#include "figures.h"

#include <algorithm>

namespace tolve {

Spread spread(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.back()};
}

}  // namespace tolve
