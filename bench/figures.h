#pragma once

#include <vector>

namespace tolve {

// The median and the largest of a benchmark's samples (both 0 when there are none).
struct Spread {
  double median = 0;
  double max = 0;
};

Spread spread(std::vector<double> samples);

}  // namespace tolve
