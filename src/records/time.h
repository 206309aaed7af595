#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/instant.h"
#include "channel/json.h"

namespace tolve {

// Whole milliseconds since the epoch, halves rounded away from zero.
double ms(Instant instant);

// A JSON number read as milliseconds since the epoch; `value` is null when the key
// is missing. Anything else (null, boolean, text, object, array, absent) is no date.
std::optional<Instant> date(const Json* value);

// The JSON form of a time value: a whole number of milliseconds that fits in int64
// is held as a JSON integer, so it is written without a fraction; anything else
// stays a double.
Json timeValue(double milliseconds);

// The whole number a time value is written as, when it is one that fits in int64.
std::optional<int64_t> wholeMilliseconds(double milliseconds);

}  // namespace tolve
