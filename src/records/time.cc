#include "records/time.h"

#include <cmath>
#include <cstdint>

namespace tolve {

double ms(Instant instant) { return std::round(instant * 1000.0); }

std::optional<Instant> date(const Json* value) {
  if (value == nullptr) return std::nullopt;
  double milliseconds;
  // Unsigned first: nlohmann also reports unsigned values as is_number_integer().
  if (value->is_number_unsigned()) {
    milliseconds = static_cast<double>(value->get<uint64_t>());
  } else if (value->is_number_integer()) {
    milliseconds = static_cast<double>(value->get<int64_t>());
  } else if (value->is_number_float()) {
    milliseconds = value->get<double>();
  } else {
    return std::nullopt;  // null, boolean, text, object, array
  }
  return milliseconds / 1000.0;
}

std::optional<int64_t> wholeMilliseconds(double milliseconds) {
  // 2^63 is exact as a double; the range check keeps the cast defined.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::trunc(milliseconds) == milliseconds && milliseconds >= -kLimit && milliseconds < kLimit)
    return static_cast<int64_t>(milliseconds);
  return std::nullopt;
}

Json timeValue(double milliseconds) {
  if (std::optional<int64_t> whole = wholeMilliseconds(milliseconds)) return Json(*whole);
  return Json(milliseconds);
}

}  // namespace tolve
