#include "calendar/lookup.h"

#include <cmath>
#include <string>

#include "calendar/commands.h"
#include "records/time.h"

namespace tolve {

std::optional<Event> findEvent(const Json& request) {
  auto idIt = request.find("id");
  if (idIt == request.end() || !idIt->is_string()) return std::nullopt;
  const std::string& identifier = idIt->get_ref<const std::string&>();

  auto occurrenceIt = request.find("occurrence");
  const std::optional<Instant> occurrence = date(occurrenceIt == request.end() ? nullptr : &*occurrenceIt);
  if (occurrence) {
    // Every calendar: the host names the event, not where it lives.
    std::vector<Event> entries = store->events(*occurrence - kOccurrenceWindowBefore,
                                               *occurrence + kOccurrenceWindowAfter, std::nullopt);
    for (Event& entry : entries) {
      if (entry.identifier.empty() || entry.identifier != identifier) continue;
      const std::optional<Instant> at = entry.occurrenceDate ? entry.occurrenceDate : entry.start;
      if (at && std::fabs(*at - *occurrence) < kOccurrenceTolerance) return std::move(entry);
    }
  }
  return store->eventWithIdentifier(identifier);
}

}  // namespace tolve
