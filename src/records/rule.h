#pragma once

#include <optional>
#include <string>

#include "records/event.h"

namespace tolve {

// Reads the host's "rrule" text (FREQ, INTERVAL, BYDAY, COUNT); no rule for an
// absent or empty text or one without a usable FREQ. Never fails.
std::optional<RecurrenceRule> rule(const std::optional<std::string>& text);

}  // namespace tolve
