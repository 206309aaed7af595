#pragma once

#include <optional>

#include "calendar/store.h"
#include "channel/json.h"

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
// missing or not text, or the store knows no such event. Writes no reply.
// REQUIRES: `store` is set.
std::optional<Event> findEvent(const Json& request);

// findEvent for a change ("cal.save", "cal.delete"): an event it does not find at first
// is looked up again once the store has let an outside write to its file settle
// (CalendarStore::settleFor). Nothing, and the store's message in `refusal`, when the
// file would not settle.
std::optional<Event> findEventToChange(const Json& request, std::optional<std::string>& refusal);

}  // namespace tolve
