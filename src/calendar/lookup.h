#pragma once

#include <optional>

#include "calendar/store.h"
#include "channel/json.h"
#include "error.h"

namespace tolve {

// How far around a requested occurrence time the store is searched, and how close
// an occurrence must be to count as the one meant.
inline constexpr Instant kOccurrenceWindowBefore = 60;       // seconds
inline constexpr Instant kOccurrenceWindowAfter = 172'800;   // seconds: two days
inline constexpr Instant kOccurrenceTolerance = 1;           // seconds, strictly less

// The event that a request names with its text "id" and, for one occurrence of a
// series, its "occurrence" time: the first entry of the store's query around that
// time with that identifier whose occurrence (or start) lies within the tolerance,
// else the first moved occurrence of that series within the tolerance, else
// whatever the store gives for the identifier alone. Nothing when "id" is
// missing or not text, or `store` knows no such event. Writes no reply.
std::optional<Event> findEvent(CalendarStore& store, const Json& request);

// findEvent for a change ("cal.save", "cal.delete"): an event it does not find at first
// is looked up again once the store has let an outside write to its file settle
// (CalendarStore::settleFor). Sets `found` to the event, or to nothing when there is
// none; returns the store's message when the file would not settle.
std::optional<Error> findEventToChange(CalendarStore& store, const Json& request, std::optional<Event>& found);

}  // namespace tolve
