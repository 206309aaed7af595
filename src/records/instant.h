#pragma once

#include <algorithm>
#include <cmath>

namespace tolve {

// A point in time: seconds since 1970-01-01T00:00:00Z, fractions kept.
using Instant = double;

// The instants a store works with: the years 1 to 9999, all that iCalendar writes.
constexpr Instant kFirstStoreInstant = -62135596800;  // 0001-01-01T00:00:00Z
constexpr Instant kLastStoreInstant = 253402300799;   // 9999-12-31T23:59:59Z

// `t` moved into the store's years (NaN: 1970). Stores clamp the bounds of a query
// and the times of a save with it.
inline Instant clampToStoreYears(Instant t) {
  if (std::isnan(t)) return 0;
  return std::clamp(t, kFirstStoreInstant, kLastStoreInstant);
}

// Whether an occurrence of [start, end) is one a query of [from, to) returns: it
// overlaps the range, or, lasting no time, starts in it.
inline bool overlaps(Instant start, Instant end, Instant from, Instant to) {
  if (start == end) return from <= start && start < to;
  return start < to && end > from;
}

}  // namespace tolve
