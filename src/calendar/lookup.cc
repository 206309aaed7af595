#include "calendar/lookup.h"

#include <cmath>
#include <string>

#include "calendar/commands.h"
#include "records/time.h"

namespace tolve {

namespace {

// The first entry with this identifier whose occurrence date, or start when it has
// none, lies within the tolerance of `occurrence`.
std::optional<Event> firstAt(std::vector<Event> entries, const std::string& identifier, Instant occurrence) {
  for (Event& entry : entries) {
    if (entry.identifier.empty() || entry.identifier != identifier) continue;
    const std::optional<Instant> at = entry.occurrenceDate ? entry.occurrenceDate : entry.start;
    if (at && std::fabs(*at - occurrence) < kOccurrenceTolerance) return std::move(entry);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Event> findEvent(const Json& request) {
  auto idIt = request.find("id");
  if (idIt == request.end() || !idIt->is_string()) return std::nullopt;
  const std::string& identifier = idIt->get_ref<const std::string&>();

  auto occurrenceIt = request.find("occurrence");
  const std::optional<Instant> occurrence = date(occurrenceIt == request.end() ? nullptr : &*occurrenceIt);
  if (occurrence) {
    // Every calendar: the host names the event, not where it lives.
    if (std::optional<Event> found = firstAt(store->events(*occurrence - kOccurrenceWindowBefore,
                                                           *occurrence + kOccurrenceWindowAfter, std::nullopt),
                                             identifier, *occurrence))
      return found;
    // An occurrence moved out of the window (to another day, or earlier than its own
    // length) is still the one the host named, not the series' first.
    if (std::optional<Event> found = firstAt(store->detachedOccurrences(identifier), identifier, *occurrence))
      return found;
  }
  return store->eventWithIdentifier(identifier);
}

std::optional<Event> findEventToChange(const Json& request, std::optional<std::string>& refusal) {
  if (std::optional<Event> found = findEvent(request)) return found;
  auto idIt = request.find("id");
  if (idIt == request.end() || !idIt->is_string()) return std::nullopt;
  if (!store->settleFor(idIt->get_ref<const std::string&>(), refusal)) return std::nullopt;
  return findEvent(request);
}

}  // namespace tolve
